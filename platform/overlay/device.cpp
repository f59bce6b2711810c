/*
 * Runs the tunnel sessions of all peers as a state machine driven by its caller: Receive, Send and
 * Tick append datagrams and decrypted packets to Effects, and NextTimer says when Tick is next
 * due. Peers are owned by peers_, while the maps by key, index and address hold raw pointers into
 * it and must change together with it. A responder's session starts in next, becomes current when
 * the peer first uses it and ends as previous; an initiator's starts as current. Packets without a
 * usable session wait in staged until a handshake completes. The methods take no lock, so calls
 * must not overlap.
 */
#include "platform/overlay/device.h"

#include <algorithm>

namespace brenvix::overlay::wg {
namespace {

// Marks a timer as off. Being the maximum, it drops out of the std::min in NextTimer; nothing may
// be added to it, as that would overflow.
constexpr TimePoint kNever = TimePoint::max();
constexpr std::string_view kDiscoMagic = "TS\xf0\x9f\x92\xac";

std::string Name(const Key& k) { return derp::NodePublic(k).String(); }

// The caller must have checked that four bytes exist at `at`. The cast stops bytes above 0x7f from
// being sign-extended; 01 02 03 04 gives 0x01020304.
std::uint32_t ReadBE32(std::string_view p, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(p[at + i]);
  return v;
}

// A source no peer may send from: this node, loopback, multicast, the
// broadcast or unspecified address.
bool BadSource(std::uint32_t a, std::uint32_t own) {
  return a == own || a == 0 || a == 0xffffffffu || (a >> 24) == 127 || (a >> 28) == 0xe;
}

}  // namespace

// One session's keys and counters. The destructor erases the keys however the session ends, but
// the entry in by_index_ is removed only by DropKeypair.
struct Device::Keypair {
  SessionKeys keys;
  std::uint64_t send_counter = 0;
  ReplayFilter replay;
  TimePoint created;
  bool initiator = false;
  bool fresh_sent = false;  // a rekey already started on receive
  // The peer puts local_index in packets to this node; remote_index goes into packets sent to the
  // peer.
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  ~Keypair() {
    Wipe(keys.send);
    Wipe(keys.recv);
  }
};

// Destroying a peer wipes its handshake but leaves the maps alone, so removal has to go through
// RemovePeer.
struct Device::Peer {
  explicit Peer(const Key& pub) : static_pub(pub), cookies(pub) {}
  ~Peer() { hs.Wipe(); }
  Key static_pub;
  Endpoint endpoint;
  // Set by AddPeer; such a peer is neither evicted by NewPeer nor forgotten by Tick.
  bool configured = false;
  CookieGenerator cookies;

  enum class Handshake { kNone, kInitiationSent } hs_state = Handshake::kNone;
  HandshakeState hs;
  // Meaningful only while hs_state is kInitiationSent; after a response the number belongs to the
  // session.
  std::uint32_t hs_index = 0;
  std::optional<Timestamp> last_timestamp;
  TimePoint last_initiation{};
  TimePoint last_sent_handshake{};

  // current is used for sending, previous still decrypts packets that were under way, and next
  // waits for the initiator's first packet.
  std::unique_ptr<Keypair> previous, current, next;

  TimePoint retransmit_at = kNever;
  TimePoint keepalive_at = kNever;
  TimePoint new_handshake_at = kNever;
  TimePoint zero_keys_at = kNever;
  bool another_keepalive = false;
  int attempts = 0;

  // Packets waiting for a session, oldest first.
  std::deque<std::string> staged;
  std::vector<std::uint32_t> addrs;
  TimePoint last_seen{};
};

// Keeps 22 bits of the hash under a fixed 10-bit prefix: bytes ff 12 34 give 0x3f1234 and so
// 0x647f1234. The lowest and highest values, the block's network and broadcast addresses, move to
// their neighbours. Two keys can share a result; ClaimAddress then leaves the address with its
// first holder.
std::uint32_t OverlayIPv4(const Key& pub) {
  static constexpr std::string_view kLabel = "overlay address v4";
  const Key h = Hash({AsBytes(kLabel), pub});
  std::uint32_t low = (std::uint32_t{h[0]} << 16 | std::uint32_t{h[1]} << 8 | h[2]) & 0x3fffff;
  if (low == 0) low = 1;
  if (low == 0x3fffff) low = 0x3ffffe;
  return 0x64400000u | low;
}

std::string FormatIPv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

Device::Device(DeviceOptions options, Clock& clock)
    : opts_(std::move(options)),
      clock_(clock),
      self_(Identity::From(opts_.private_key)),
      cookies_(self_),
      load_{opts_.under_load_rate, clock.Now()} {
  // self_ is already built from the private key, so the copy in the options is erased.
  Wipe(opts_.private_key);
  if (!opts_.logf) opts_.logf = [](std::string_view) {};
}

Device::~Device() {
  Wipe(opts_.psk);
  for (auto& p : peers_) WipeSessions(*p);
}

const Key& Device::PublicKey() const { return self_.pub; }
std::size_t Device::PeerCount() const { return peers_.size(); }

// An unconfirmed session in next does not count, and the message limit that Usable applies is not
// looked at.
bool Device::HasSession(const Key& static_pub) const {
  Peer* p = FindPeer(static_pub);
  return p && p->current && Now() - p->current->created < kRejectAfterTime;
}

// Each call uses up a line, even a refused one. With a limit of 5, the sixth call within a window
// returns false; the first call a second or more after the window began opens a new one.
bool Device::Logs() {
  const TimePoint now = Now();
  if (now - log_window_ >= 1s) {
    log_window_ = now;
    log_lines_ = 0;
  }
  return log_lines_++ < opts_.log_lines_per_second;
}

// 0 to 333 ms, so that two ends do not keep starting handshakes at the same moment.
Duration Device::Jitter() { return std::chrono::milliseconds(RandomIndex() % 334); }

void Device::SetHandshakeBacklog(std::size_t n) {
  backlog_ = n;
  // The hold outlasts the backlog, so the device does not flip in and out of load as the queue
  // hovers around the limit.
  if (n >= opts_.under_load_backlog) under_load_until_ = Now() + kUnderLoadHold;
}

bool Device::UnderLoad() const {
  return backlog_ >= opts_.under_load_backlog || Now() < under_load_until_;
}

// A token bucket over every handshake message: once it is empty the
// device is under load for the hold time after.
void Device::CountHandshake() {
  const TimePoint now = Now();
  // The rate is also the burst size, so up to one second's worth of messages may arrive at once.
  if (!load_.Take(now, opts_.under_load_rate, opts_.under_load_rate)) {
    under_load_until_ = now + kUnderLoadHold;
  }
}

// Peers and indices.

Device::Peer* Device::FindPeer(const Key& static_pub) const {
  auto it = by_key_.find(static_pub);
  return it == by_key_.end() ? nullptr : it->second;
}

// Returns null when the table is full and each peer is configured or has a current session. A peer
// with only an unconfirmed next can be evicted.
Device::Peer* Device::NewPeer(const Key& static_pub) {
  if (peers_.size() >= opts_.max_peers) {
    // Make room by the oldest peer that never confirmed a session; peers
    // holding one are never pushed out by newcomers.
    Peer* victim = nullptr;
    for (auto& p : peers_) {
      if (p->configured || p->current) continue;
      if (!victim || p->last_seen < victim->last_seen) victim = p.get();
    }
    if (!victim) return nullptr;
    RemovePeer(victim);
  }
  peers_.push_back(std::make_unique<Peer>(static_pub));
  // The peer lives behind a unique_ptr, so this address stays valid when peers_ grows and the maps
  // can hold it.
  Peer* p = peers_.back().get();
  by_key_[static_pub] = p;
  return p;
}

// The map entries go first, while the peer's fields can still be read; the last line frees it and
// leaves `p` dangling.
void Device::RemovePeer(Peer* p) {
  WipeSessions(*p);
  for (std::uint32_t a : p->addrs) by_addr_.erase(a);
  by_key_.erase(p->static_pub);
  std::erase_if(peers_, [p](const auto& q) { return q.get() == p; });
}

// Incoming messages are matched to a peer by index alone, so it must be unique across all peers.
// Zero is skipped because DropIndex takes it to mean no index.
std::uint32_t Device::NewIndex(Peer* p) {
  std::uint32_t i;
  do {
    i = RandomIndex();
  } while (i == 0 || by_index_.contains(i));
  by_index_[i] = p;
  return i;
}

void Device::DropIndex(std::uint32_t index) {
  if (index != 0) by_index_.erase(index);
}

void Device::DropKeypair(std::unique_ptr<Keypair>& k) {
  if (!k) return;
  DropIndex(k->local_index);
  k.reset();
}

void Device::WipeSessions(Peer& p) {
  DropKeypair(p.previous);
  DropKeypair(p.current);
  DropKeypair(p.next);
  // With no initiation outstanding, hs_index is stale and may since have been given to another
  // peer, so it must not be dropped.
  if (p.hs_state != Peer::Handshake::kNone) DropIndex(p.hs_index);
  p.hs_state = Peer::Handshake::kNone;
  p.hs.Wipe();
}

// A known peer is updated in place. With a full table nothing is added, and an address that
// another peer holds stays there.
void Device::AddPeer(const Key& static_pub, const Endpoint& endpoint, std::uint32_t ipv4) {
  Peer* p = FindPeer(static_pub);
  if (!p) p = NewPeer(static_pub);
  if (!p) return;
  p->configured = true;
  p->endpoint = endpoint;
  ClaimAddress(*p, ipv4);
}

void Device::ClaimAddress(Peer& p, std::uint32_t addr) {
  if (std::find(p.addrs.begin(), p.addrs.end(), addr) != p.addrs.end()) return;
  if (by_addr_.contains(addr) || p.addrs.size() >= opts_.max_addrs_per_peer) return;
  p.addrs.push_back(addr);
  by_addr_[addr] = &p;
}

// Receiving.

void Device::Receive(const Endpoint& from, std::string_view msg, Effects& out) {
  if (msg.starts_with(kDiscoMagic)) {
    ++stats_.disco;
    return;
  }
  // Must precede the type read, which needs four bytes. A wrong size for a known type breaks out
  // of the switch and is counted as malformed too.
  if (msg.size() < kMinTransportSize) {
    ++stats_.malformed;
    return;
  }
  const std::uint32_t type = GetU32(AsBytes(msg), 0);
  switch (type) {
    case kInitiation:
    case kResponse:
      if (msg.size() != (type == kInitiation ? kInitiationSize : kResponseSize)) break;
      ReceiveHandshake(from, msg, out);
      return;
    case kCookieReply:
      if (msg.size() != kCookieReplySize) break;
      ReceiveCookie(msg);
      return;
    case kTransport:
      ReceiveTransport(from, msg, out);
      return;
    default:
      break;
  }
  ++stats_.malformed;
}

bool Device::RateAllows(const Endpoint& from) {
  const TimePoint now = Now();
  auto it = buckets_.find(from);
  if (it == buckets_.end()) {
    // When the map is full, buckets unused for over a second go. If none can go, a new source is
    // refused, while sources already in the map are unaffected.
    if (buckets_.size() >= opts_.max_rate_entries) {
      std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last > 1s; });
      if (buckets_.size() >= opts_.max_rate_entries) return false;
    }
    it = buckets_.emplace(from, Bucket{opts_.handshake_burst, now}).first;
  }
  return it->second.Take(now, opts_.handshake_rate, opts_.handshake_burst);
}

void Device::ReceiveHandshake(const Endpoint& from, std::string_view msg, Effects& out) {
  const Bytes b = AsBytes(msg);
  // The cheap check comes first: messages without a valid mac1 neither count towards load nor
  // reach the Diffie-Hellman work.
  if (!CheckMac1(b, self_.mac1_key)) {
    ++stats_.bad_mac1;
    return;
  }
  CountHandshake();
  if (UnderLoad()) {
    const Bytes source = AsBytes(from.Raw());
    if (!cookies_.CheckMac2(b, source, Now())) {
      ++stats_.cookie_replies;
      Log("under load: cookie reply to {}", from.String());
      out.send.emplace_back(from, cookies_.CreateReply(b, source, Now()));
      return;
    }
    // Runs after mac2 has proved that the sender receives at this address, so forged sources
    // cannot fill the bucket map.
    if (!RateAllows(from)) {
      ++stats_.rate_limited;
      return;
    }
  }
  if (GetU32(b, 0) == kInitiation) {
    ReceiveInitiation(from, msg, out);
  } else {
    ReceiveResponse(from, msg, out);
  }
}

void Device::ReceiveInitiation(const Endpoint& from, std::string_view msg, Effects& out) {
  auto in = ConsumeInitiation(self_, AsBytes(msg));
  if (!in) {
    ++stats_.bad_handshake;
    return;
  }
  const TimePoint now = Now();
  Peer* p = FindPeer(in->peer_static);
  if (p) {
    // Equal timestamps are refused too, so resending a captured initiation has no effect. An
    // accepted one must be strictly newer than the last.
    if (p->last_timestamp && in->timestamp <= *p->last_timestamp) {
      ++stats_.replayed_handshake;
      Log("replayed handshake initiation from {} dropped", Name(in->peer_static));
      in->hs.Wipe();
      return;
    }
    // A drop here leaves last_initiation as it was, so refused tries do not extend the wait.
    if (now - p->last_initiation <= kInitiationFloodInterval) {
      ++stats_.replayed_handshake;
      in->hs.Wipe();
      return;
    }
  } else {
    p = NewPeer(in->peer_static);
    if (!p) {
      ++stats_.peers_full;
      Log("peer table full: initiation from {} dropped", Name(in->peer_static));
      in->hs.Wipe();
      return;
    }
  }
  if (p->next) {
    // The response this peer was sent last never carried a packet back.
    ++stats_.unconfirmed;
    Log("handshake with {} not confirmed by the peer: pre-shared key mismatch or lost response",
        Name(p->static_pub));
  }
  p->last_timestamp = in->timestamp;
  p->last_initiation = now;
  // Answering the peer gives up this node's own outstanding initiation; a late response to it then
  // counts as an unknown index.
  if (p->hs_state != Peer::Handshake::kNone) DropIndex(p->hs_index);
  p->hs_state = Peer::Handshake::kNone;
  // The response carries the index, so it is reserved first and released again if building the
  // response fails.
  const std::uint32_t index = NewIndex(p);
  auto response = CreateResponse(in->hs, p->static_pub, opts_.psk, index);
  if (!response) {
    DropIndex(index);
    in->hs.Wipe();
    ++stats_.bad_handshake;
    return;
  }
  // The macs cover all bytes before them, so nothing in the message may change after this.
  p->cookies.AddMacs(*response, now);
  auto k = std::make_unique<Keypair>();
  k->keys = DeriveSessionKeys(in->hs, /*initiator=*/false);
  k->created = now;
  k->local_index = index;
  k->remote_index = in->hs.remote_index;
  // The session waits in next because the peer has not yet shown that it has the keys; sending
  // goes on with current. A repeated initiation replaces an unconfirmed one.
  DropKeypair(p->next);
  p->next = std::move(k);
  p->endpoint = from;
  p->last_seen = now;
  p->new_handshake_at = kNever;
  p->keepalive_at = kNever;
  // Each new handshake pushes this deadline on; if none follows, TickPeer erases all keys.
  p->zero_keys_at = now + 3 * kRejectAfterTime;
  out.send.emplace_back(from, std::move(*response));
}

void Device::ReceiveResponse(const Endpoint& from, std::string_view msg, Effects& out) {
  const Bytes b = AsBytes(msg);
  auto it = by_index_.find(GetU32(b, 8));
  Peer* p = it == by_index_.end() ? nullptr : it->second;
  // by_index_ holds session indices as well, so a match must also be this peer's pending
  // handshake.
  if (!p || p->hs_state != Peer::Handshake::kInitiationSent || p->hs_index != GetU32(b, 8)) {
    ++stats_.unknown_index;
    return;
  }
  // On failure the state, index and retransmit timer stay, so a bad response does not end the
  // handshake.
  if (!ConsumeResponse(p->hs, self_, opts_.psk, b)) {
    ++stats_.bad_response;
    Log("handshake response from {} does not authenticate: pre-shared key mismatch?",
        Name(p->static_pub));
    return;
  }
  const TimePoint now = Now();
  auto k = std::make_unique<Keypair>();
  k->remote_index = p->hs.remote_index;
  k->keys = DeriveSessionKeys(p->hs, /*initiator=*/true);
  k->created = now;
  k->initiator = true;
  k->local_index = p->hs_index;  // the handshake's index now names the session
  // The index is not dropped here, as that would make the new session unreachable.
  p->hs_state = Peer::Handshake::kNone;
  // The response proves the peer has the keys, so the session becomes current at once. The old
  // current is kept for packets still under way; older or unconfirmed sessions go.
  DropKeypair(p->previous);
  DropKeypair(p->next);
  p->previous = std::move(p->current);
  p->current = std::move(k);
  p->endpoint = from;
  p->last_seen = now;
  p->retransmit_at = kNever;
  p->attempts = 0;
  p->new_handshake_at = kNever;
  p->zero_keys_at = now + 3 * kRejectAfterTime;
  ++stats_.handshakes;
  Log("session with {} established", Name(p->static_pub));
  // The responder cannot send on the session until it receives something, so an empty packet is
  // sent when no data is waiting.
  if (p->staged.empty()) {
    SendTransport(*p, {}, out);
  } else {
    SendStaged(*p, out);
  }
}

// Finds the peer by the index CreateReply copied from this node's message. Nothing is resent here:
// the cookie is used in the next message AddMacs completes.
void Device::ReceiveCookie(std::string_view msg) {
  const Bytes b = AsBytes(msg);
  auto it = by_index_.find(GetU32(b, 4));
  if (it == by_index_.end() || !it->second->cookies.ConsumeReply(b, Now())) {
    ++stats_.bad_cookie;
  }
}

void Device::ReceiveTransport(const Endpoint& from, std::string_view msg, Effects& out) {
  const Bytes b = AsBytes(msg);
  const std::uint32_t index = GetU32(b, 4);
  auto it = by_index_.find(index);
  if (it == by_index_.end()) {
    ++stats_.unknown_index;
    return;
  }
  Peer& p = *it->second;
  std::unique_ptr<Keypair>* slot = nullptr;
  // Keeps the slot rather than the session, because a hit in next needs the rotation below. An
  // index that belongs to a pending handshake matches no slot.
  for (auto* s : {&p.current, &p.previous, &p.next}) {
    if (*s && (*s)->local_index == index) slot = s;
  }
  if (!slot) {
    ++stats_.unknown_index;
    return;
  }
  Keypair& k = **slot;
  const TimePoint now = Now();
  if (now - k.created >= kRejectAfterTime) {
    ++stats_.expired_session;
    return;
  }
  const std::uint64_t counter = GetU64(b, 8);
  std::string plain;
  if (counter >= kRejectAfterMessages ||
      !Open(k.keys.recv, counter, b.subspan(kTransportHeaderSize), {}, plain)) {
    ++stats_.bad_data;
    return;
  }
  // Comes after Open, so that a forged packet cannot mark a counter as used and block the real
  // one.
  if (!k.replay.Accept(counter)) {
    ++stats_.replayed;
    Log("replayed packet from {} dropped (counter {})", Name(p.static_pub), counter);
    return;
  }
  if (slot == &p.next) {
    // Key confirmation: the initiator has used the new session.
    DropKeypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    // `k` stays valid, since moving the unique_ptr does not move the session, but the slot pointer
    // has to follow it.
    slot = &p.current;
    ++stats_.handshakes;
    Log("session with {} confirmed", Name(p.static_pub));
  }
  // Replies follow the peer to a new address, but only after a packet that authenticated and was
  // not a replay.
  p.endpoint = from;
  p.last_seen = now;
  // Even a keepalive shows that the peer answers, which ends the wait SendTransport began.
  p.new_handshake_at = kNever;
  // Renews early enough that a session used mainly for receiving does not run out. With limits of
  // 180, 10 and 5 seconds this starts after 165. Only the initiator does it, and once per session.
  if (p.current && p.current->initiator && !p.current->fresh_sent &&
      now - p.current->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    p.current->fresh_sent = true;
    Initiate(p, false, out);
  }
  if (slot == &p.current && !p.staged.empty()) SendStaged(p, out);
  if (plain.empty()) return;  // a keepalive
  // If nothing is sent before the timer fires, a keepalive goes out. Data that arrives while it
  // runs asks for one more after it.
  if (p.keepalive_at == kNever) {
    p.keepalive_at = now + kKeepaliveTimeout;
  } else {
    p.another_keepalive = true;
  }
  DeliverInner(p, std::move(plain), out);
}

// `plain` must not be empty, as its first byte is read at once; ReceiveTransport returns earlier
// for keepalives.
void Device::DeliverInner(Peer& p, std::string plain, Effects& out) {
  const auto version = static_cast<std::uint8_t>(plain[0]) >> 4;
  if (version != 4 || plain.size() < 20) {
    // IPv6 is not served here; anything else is not a packet.
    ++stats_.malformed;
    return;
  }
  // Length bytes 00 54 give 84, and a low nibble of 5 gives a 20-byte header. The resize below
  // then cuts the sender's padding, here from 96 bytes to 84.
  const std::size_t total =
      static_cast<std::uint8_t>(plain[2]) << 8 | static_cast<std::uint8_t>(plain[3]);
  const std::size_t header = (static_cast<std::uint8_t>(plain[0]) & 0x0f) * 4u;
  if (total < 20 || total > plain.size() || header < 20 || header > total) {
    ++stats_.malformed;
    return;
  }
  plain.resize(total);
  const std::uint32_t src = ReadBE32(plain, 12);
  const std::uint32_t dst = ReadBE32(plain, 16);
  // Only packets addressed to this node are accepted; nothing is forwarded.
  if (BadSource(src, opts_.own_ipv4) || dst != opts_.own_ipv4) {
    ++stats_.wrong_source;
    return;
  }
  auto owner = by_addr_.find(src);
  // An unclaimed source goes to the first peer that uses it. The claim can fail at the per-peer
  // limit, so the map is searched again.
  if (owner == by_addr_.end()) {
    ClaimAddress(p, src);
    owner = by_addr_.find(src);
  }
  if (owner == by_addr_.end() || owner->second != &p) {
    ++stats_.wrong_source;
    Log("packet from {} with source {} dropped: not its address", Name(p.static_pub),
        FormatIPv4(src));
    return;
  }
  ++stats_.rx_packets;
  out.deliver.push_back(std::move(plain));
}

// Sending.

Device::Keypair* Device::Usable(Peer& p) const {
  // Null once the session reaches its age or message limit. The pointer belongs to p.current and
  // dies when that slot is replaced.
  Keypair* k = p.current.get();
  if (!k || Now() - k->created >= kRejectAfterTime || k->send_counter >= kRejectAfterMessages)
    return nullptr;
  return k;
}

void Device::Send(std::string packet, Effects& out) {
  if (packet.size() < 20 || (static_cast<std::uint8_t>(packet[0]) >> 4) != 4) {
    ++stats_.no_route;
    return;
  }
  auto it = by_addr_.find(ReadBE32(packet, 16));
  if (it == by_addr_.end()) {
    ++stats_.no_route;
    return;
  }
  Peer& p = *it->second;
  if (!Usable(p)) {
    // The oldest packet makes room, so the newest ones survive a slow handshake.
    if (p.staged.size() >= opts_.max_staged) {
      p.staged.pop_front();
      ++stats_.staged_dropped;
    }
    p.staged.push_back(std::move(packet));
    Initiate(p, false, out);
    return;
  }
  SendTransport(p, packet, out);
  KeepFreshSending(p, out);
}

void Device::SendStaged(Peer& p, Effects& out) {
  // Checked for each packet, so one that the session can no longer carry stays queued.
  while (!p.staged.empty() && Usable(p)) {
    SendTransport(p, p.staged.front(), out);
    p.staged.pop_front();
  }
  KeepFreshSending(p, out);
}

void Device::SendTransport(Peer& p, std::string_view plain, Effects& out) {
  Keypair* k = Usable(p);
  if (!k) return;
  const TimePoint now = Now();
  std::size_t padded = plain.size();
  // 84 bytes are padded to 96; an empty keepalive stays empty, and padding never goes beyond kMTU.
  if (padded <= kMTU) padded = std::min((padded + 15) / 16 * 16, kMTU);
  std::string body(plain);
  body.resize(padded, '\0');
  // Taken and advanced before sealing, because a repeated counter under the same key would break
  // the encryption.
  const std::uint64_t counter = k->send_counter++;
  std::string msg(kTransportHeaderSize, '\0');
  PutU32(msg, 0, kTransport);
  PutU32(msg, 4, k->remote_index);
  PutU64(msg, 8, counter);
  msg += Seal(k->keys.send, counter, AsBytes(body), {});
  Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
  out.send.emplace_back(p.endpoint, std::move(msg));
  // Whatever was just sent serves as the keepalive.
  p.keepalive_at = kNever;
  p.another_keepalive = false;
  if (!plain.empty()) {
    ++stats_.tx_packets;
    // Only armed when off, so steady sending cannot postpone it. Keepalives do not arm it, as the
    // peer need not answer them.
    if (p.new_handshake_at == kNever) {
      p.new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout + Jitter();
    }
  }
}

void Device::KeepFreshSending(Peer& p, Effects& out) {
  // Reads current directly rather than through Usable, so a session past its limits also starts a
  // renewal. Age counts only for the initiator, which keeps both ends from renewing at once.
  Keypair* k = p.current.get();
  if (!k) return;
  if (k->send_counter > kRekeyAfterMessages ||
      (k->initiator && Now() - k->created > kRekeyAfterTime)) {
    Initiate(p, false, out);
  }
}

void Device::Initiate(Peer& p, bool retry, Effects& out) {
  const TimePoint now = Now();
  // Ordinary calls do nothing while an initiation is pending or was sent too recently, so Send may
  // call this for each packet. The retransmit timer passes `retry` to get past this and keep the
  // attempt count.
  if (!retry) {
    if (p.hs_state == Peer::Handshake::kInitiationSent ||
        now - p.last_sent_handshake < kRekeyTimeout)
      return;
    p.attempts = 0;
  }
  if (p.hs_state != Peer::Handshake::kNone) DropIndex(p.hs_index);
  p.hs_state = Peer::Handshake::kNone;
  Timestamp ts = Timestamp::At(now);
  // Peers refuse a timestamp that is not newer than the last, so it must rise even if the clock
  // steps back or two initiations fall within one step.
  if (ts <= last_sent_ts_) ts = last_sent_ts_.Next();
  last_sent_ts_ = ts;
  const std::uint32_t index = NewIndex(&p);
  auto msg = CreateInitiation(self_, p.static_pub, ts, index, p.hs);
  // On failure no index stays registered, the state is kNone and no retransmission is armed.
  if (!msg) {
    DropIndex(index);
    return;
  }
  p.cookies.AddMacs(*msg, now);
  p.hs_state = Peer::Handshake::kInitiationSent;
  p.hs_index = index;
  p.last_sent_handshake = now;
  p.retransmit_at = now + kRekeyTimeout + Jitter();
  p.keepalive_at = kNever;
  out.send.emplace_back(p.endpoint, std::move(*msg));
}

// Timers.

TimePoint Device::NextTimer() const {
  TimePoint t = kNever;
  for (const auto& p : peers_) {
    t = std::min({t, p->retransmit_at, p->keepalive_at, p->new_handshake_at, p->zero_keys_at});
  }
  return t;
}

void Device::Tick(Effects& out) {
  // Removal waits until the loop is over, because RemovePeer changes peers_ while it is being
  // walked.
  std::vector<Peer*> gone;
  for (auto& p : peers_) {
    TickPeer(*p, out);
    if (!p->configured && !p->current && !p->next && !p->previous &&
        p->hs_state == Peer::Handshake::kNone && p->zero_keys_at == kNever &&
        p->retransmit_at == kNever)
      gone.push_back(p.get());
  }
  // Peers that only ever called in are forgotten with their keys.
  for (Peer* p : gone) RemovePeer(p);
}

void Device::TickPeer(Peer& p, Effects& out) {
  const TimePoint now = Now();
  if (now >= p.retransmit_at) {
    // Cleared first, since Initiate arms it again when it sends.
    p.retransmit_at = kNever;
    // The first send has attempts 0, so with a limit of 2 four initiations go out before this
    // gives up, and the log says 4.
    if (p.attempts > kMaxTimerHandshakes) {
      Log("handshake with {} gave up after {} attempts", Name(p.static_pub), p.attempts + 1);
      stats_.staged_dropped += p.staged.size();
      p.staged.clear();
      if (p.hs_state != Peer::Handshake::kNone) DropIndex(p.hs_index);
      p.hs_state = Peer::Handshake::kNone;
      p.hs.Wipe();
      // Makes sure leftover keys are erased and the peer can be forgotten, even if no handshake
      // ever succeeded.
      if (p.zero_keys_at == kNever) p.zero_keys_at = now + 3 * kRejectAfterTime;
    } else {
      ++p.attempts;
      Initiate(p, true, out);
    }
  }
  if (now >= p.keepalive_at) {
    p.keepalive_at = kNever;
    // Read before SendTransport, which clears both the flag and the timer; re-arming has to come
    // after it.
    const bool again = p.another_keepalive;
    SendTransport(p, {}, out);
    if (again) p.keepalive_at = now + kKeepaliveTimeout;
  }
  if (now >= p.new_handshake_at) {
    p.new_handshake_at = kNever;
    Initiate(p, false, out);
  }
  // Reached only when no later handshake has moved the deadline.
  if (now >= p.zero_keys_at) {
    p.zero_keys_at = kNever;
    WipeSessions(p);
  }
}

}  // namespace brenvix::overlay::wg
