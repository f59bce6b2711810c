/*
 * Routes packets between the clients connected to this relay and, for keys that peer relays
 * announce, through mesh forwarders. Accept starts a session for each connection; OpenHello and
 * Admit judge the newcomer, Register enters it in the tables, Deliver looks destinations up there,
 * and Unregister takes it out again. One mutex, mu_, guards these tables, and notices about keys
 * are queued while it is held, so they go out in the order of the changes. Packets are handed over
 * after it is released. The mesh key and the admission function are read without the lock, so they
 * must be set before connections are accepted.
 */
#include "platform/derp/server.h"

#include <fmt/format.h>
#include <sodium.h>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <random>

#include "platform/core/clock.h"
#include "platform/core/json_writer.h"
#include "platform/derp/session.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::derp {
namespace {

constexpr Duration kVerifyTimeout = std::chrono::seconds(5);
// The expected answer is a tiny JSON object. A longer one counts as a refusal, not as an
// unreachable endpoint.
constexpr std::size_t kVerifyBodyLimit = 4096;
// Longest time Close waits for sessions to end.
constexpr Duration kCloseWait = std::chrono::seconds(5);

}  // namespace

std::string IP16(const std::string& ip) {
  std::string out(16, '\0');
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    out[10] = out[11] = '\xff';
    std::memcpy(out.data() + 12, &v4, 4);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
  }
  return out;
}

namespace {

// The payload is the raw key followed by a single reason byte.
std::string PeerGoneFrame(const NodePublic& key, PeerGoneReason reason) {
  std::string p(key.Raw());
  p += static_cast<char>(reason);
  return EncodeFrame(FrameType::kPeerGone, p);
}

// Spreads intervals so that sessions do not all fire together. With an interval of 60 and a jitter
// of 10 ticks the result lies between 60 and 69. The early return also keeps the distribution's
// upper bound from falling below its lower one. The generator is per thread, so it needs no lock.
Duration Jittered(Duration interval, Duration max_jitter) {
  if (max_jitter <= Duration::zero()) return interval;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> d(0, max_jitter.count() - 1);
  return interval + Duration(d(rng));
}

}  // namespace

// Has no default case, so a compiler can warn when a new reason lacks a name; the final return
// covers values outside the enumeration.
std::string_view DropReasonName(DropReason r) {
  switch (r) {
    case DropReason::kQueueHead:
      return "queue_head";
    case DropReason::kWriteError:
      return "write_error";
    case DropReason::kUnknownDest:
      return "unknown_dest";
    case DropReason::kGone:
      return "gone";
  }
  return "unknown";
}

std::uint64_t RelayStats::TotalDrops() const {
  std::uint64_t n = 0;
  for (auto d : drops) n += d;
  return n;
}

// Writes "name=count" pairs separated by spaces, zero counts included. The index is cast to a
// DropReason, so the reasons must be numbered from zero without gaps.
std::string FormatDrops(const RelayStats& s) {
  std::string out;
  for (std::size_t i = 0; i < kDropReasons; ++i) {
    if (i) out += ' ';
    out += fmt::format("{}={}", DropReasonName(static_cast<DropReason>(i)), s.drops[i]);
  }
  return out;
}

std::string UnmapIP(std::string_view ip) {
  in6_addr v6;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return text;
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf)) return text;
  return buf;
}

// A check of prefix and length only; nothing is decrypted. The shortest packet that passes has 6 +
// 32 + 24 = 62 bytes.
bool LooksLikeDisco(std::string_view packet) {
  static constexpr std::string_view kDiscoMagic = "TS\xF0\x9F\x92\xAC";
  // Magic, the sender's disco key (32) and a nonce (24).
  return packet.size() >= kDiscoMagic.size() + 32 + 24 && packet.starts_with(kDiscoMagic);
}

// The mesh key and the prober flag are written only when set; the decoder keeps its defaults for
// absent fields.
std::string EncodeClientInfo(const ClientInfo& info) {
  json::Writer w;
  w.BeginObject();
  if (!info.mesh_key.empty()) w.Key("meshKey").String(info.mesh_key);
  w.Key("version").Int(info.version);
  w.Key("CanAckPings").Bool(info.can_ack_pings);
  if (info.is_prober) w.Key("IsProber").Bool(true);
  w.EndObject();
  return std::move(w).str();
}

// Unknown fields and fields of the wrong type are skipped, leaving the default, so only text that
// is not a JSON object fails outright. The parser throws on bad input, and the handler turns that
// into an error result.
Result<ClientInfo> DecodeClientInfo(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return Failf("client info: not an object");
    ClientInfo info;
    // Keys match whatever their case, as the protocol's clients expect.
    for (const auto& [name, v] : j.items()) {
      std::string k = name;
      std::transform(k.begin(), k.end(), k.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (k == "version" && v.is_number_integer()) info.version = v.get<int>();
      if (k == "meshkey" && v.is_string()) info.mesh_key = v.get<std::string>();
      if (k == "canackpings" && v.is_boolean()) info.can_ack_pings = v.get<bool>();
      if (k == "isprober" && v.is_boolean()) info.is_prober = v.get<bool>();
    }
    return info;
  } catch (const std::exception& e) {
    return Failf("client info: {}", e.what());
  }
}

// Accept calls shared_from_this, which works only while a shared_ptr owns the server.
std::shared_ptr<Server> Server::NewServer(NodePrivate key, Logf logf) {
  return std::shared_ptr<Server>(new Server(std::move(key), std::move(logf)));
}

// public_ is computed from private_, so private_ must be declared before it in the class.
Server::Server(NodePrivate key, Logf logf)
    : private_(std::move(key)), public_(private_.Public()), logf_(std::move(logf)) {}

// Unlike Close, this does not wait for the sessions to end.
Server::~Server() {
  // Sessions still running can no longer reach the relay; they end on
  // their own once their connections close.
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& [p, weak] : sessions_) {
    if (auto s = weak.lock()) s->Close();
  }
}

void Server::Logf_(std::string_view s) const {
  if (logf_) logf_(s);
}

// Text that does not parse leaves an earlier key in place.
Status Server::SetMeshKey(std::string_view hex) {
  auto k = ParseMeshKey(hex);
  if (!k) return Fail(k.error());
  mesh_key_ = *k;
  has_mesh_key_ = true;
  return {};
}

std::string Server::MeshKeyHex() const {
  if (!has_mesh_key_) return "";
  return EncodeHex({reinterpret_cast<const char*>(mesh_key_.data()), mesh_key_.size()});
}

void Server::SetVerifyClientFunc(VerifyClientFunc f, bool fail_open) {
  verify_ = std::move(f);
  verify_fail_open_ = fail_open;
}

// Builds an admission function that posts the key and source address as JSON. Its result keeps two
// cases apart: an error means no answer was obtained, and then fail_open decides; false means an
// answer came that did not allow the client, which fail_open cannot override.
void Server::SetVerifyClientURL(std::string url, bool fail_open) {
  httpclient::ClientOptions opts;
  opts.timeout = kVerifyTimeout;
  opts.redirects = httpclient::RedirectPolicy::kNone;
  opts.max_body_bytes = kVerifyBodyLimit;
  auto client = httpclient::Client::New(opts);
  // If the client could not be created the pointer is null, and each admission request then
  // reports an error, as for an unreachable endpoint.
  std::shared_ptr<httpclient::Client> http = client ? *client : nullptr;
  verify_http_ = http;
  SetVerifyClientFunc(
      [http, url = std::move(url)](const VerifyClientRequest& req) -> Result<bool> {
        if (!http) return Failf("admission client unavailable");
        json::Writer w;
        w.BeginObject()
            .Key("NodePublic")
            .String(req.node.String())
            .Key("Source")
            .String(req.source_ip)
            .EndObject();
        httpclient::Request r;
        r.method = "POST";
        r.url = url;
        r.headers.Set("Content-Type", "application/json");
        r.body = std::move(w).str();
        r.timeout = kVerifyTimeout;
        auto resp = http->Do(Context::Background(), r);
        // An oversized answer was received, so the endpoint was reachable.
        if (!resp && resp.error().Is(httpclient::ErrBodyTooLarge())) return false;
        if (!resp) return Fail(resp.error());
        // From here on an answer has arrived, so whatever is not a clear yes refuses: another
        // status, malformed JSON, or an "Allow" that is missing or not a boolean.
        if (resp->status != 200) return false;
        try {
          const auto j = nlohmann::json::parse(resp->body);
          if (!j.is_object()) return false;
          auto it = j.find("Allow");
          return it != j.end() && it->is_boolean() && it->get<bool>();
        } catch (const std::exception&) {
          return false;
        }
      },
      fail_open);
}

// Without an admission function everyone is let in. The function runs on the calling thread, so
// with an HTTP endpoint this can block until the answer or the timeout. Mesh rights are not looked
// at here; exempting mesh peers is up to the caller.
Status Server::Admit(const NodePublic& key, const std::string& remote_ip) {
  if (!verify_) return {};
  auto allowed = verify_({key, remote_ip});
  if (!allowed) {
    if (verify_fail_open_) {
      Logf_(fmt::format("admission controller unreachable; allowing client {}", key.String()));
      return {};
    }
    return Fail(Error::Wrap("admission controller unreachable", allowed.error()));
  }
  if (!*allowed) return Failf("client {} rejected by admission controller", key.String());
  return {};
}

// Affects sessions registered from now on, since Register works out each session's interval once.
void Server::SetKeepAlive(Duration interval, Duration max_jitter) {
  std::lock_guard lock(mu_);
  keep_alive_ = interval;
  keep_alive_jitter_ = max_jitter;
}

// Keeps forwarders in the order they were added, and Deliver uses the first. Adding the same one
// twice stores it twice, and each entry needs its own removal.
void Server::AddPacketForwarder(const NodePublic& dst, std::shared_ptr<PacketForwarder> fwd) {
  std::lock_guard lock(mu_);
  forwarders_[dst].push_back(std::move(fwd));
}

void Server::RemovePacketForwarder(const NodePublic& dst,
                                   const std::shared_ptr<PacketForwarder>& fwd) {
  std::lock_guard lock(mu_);
  auto it = forwarders_.find(dst);
  if (it == forwarders_.end()) return;
  auto& v = it->second;
  for (auto f = v.begin(); f != v.end(); ++f) {
    if (*f == fwd) {
      v.erase(f);
      break;
    }
  }
  if (!v.empty()) return;
  forwarders_.erase(it);
  // With no forwarder left and no local connection the key is out of reach, so the local clients
  // it had sent packets to are told.
  if (!clients_.contains(dst)) NotePeerGoneFromRegionLocked(dst);
}

// Made on first use. Concurrent callers wait for that one attempt, and its result is kept even if
// it is an error.
Result<std::shared_ptr<X509>> Server::MetaCert() {
  std::call_once(meta_once_, [this] { meta_cert_ = MakeMetaCert(public_); });
  return meta_cert_;
}

// Counts connections, so a key connected twice adds two; Stats gives the number of keys
// separately.
std::size_t Server::ClientCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

RelayStats Server::Stats() const {
  RelayStats st;
  {
    std::lock_guard lock(mu_);
    st.connections = connections_;
    st.keys = clients_.size();
  }
  // The counters are atomics read outside the lock, so they may be slightly newer than the
  // connection figures above.
  for (std::size_t i = 0; i < kDropReasons; ++i) {
    st.drops[i] = drops_[i].load(std::memory_order_relaxed);
  }
  return st;
}

// The payload is the client's raw public key followed by its sealed info. The box is opened with
// that claimed key, so a client without the matching private key fails here.
Result<Server::Hello> Server::OpenHello(std::string_view payload) const {
  auto client_key = NodePublic::FromRaw(payload.substr(0, kKeyLen));
  if (!client_key) return Fail(client_key.error());
  auto plain = OpenBox(payload.substr(kKeyLen), *client_key, private_);
  if (!plain) return Fail(Error::Wrap("client info", plain.error()));
  auto info = DecodeClientInfo(*plain);
  if (!info) return Fail(info.error());
  Hello h{*client_key, std::move(*info)};
  // A missing or wrong mesh key is no error: can_mesh stays false and the client goes on as an
  // ordinary one. sodium_memcmp takes the same time wherever the bytes differ, so timing does not
  // tell how much of a guess was right.
  if (has_mesh_key_ && !h.info.mesh_key.empty()) {
    KeyBytes given;
    h.can_mesh = DecodeHex32(h.info.mesh_key, given) &&
                 sodium_memcmp(given.data(), mesh_key_.data(), given.size()) == 0;
  }
  return h;
}

Result<std::string> Server::ServerInfoFrame(const NodePublic& client) const {
  json::Writer w;
  w.BeginObject().Key("version").Int(kProtocolVersion).EndObject();
  auto sealed = SealBox(w.str(), client, private_);
  if (!sealed) return Fail(sealed.error());
  return EncodeFrame(FrameType::kServerInfo, *sealed);
}

// With 10 keys connected the limit is 2 * 10 + 1024 = 1044 waiting notices. Keys are counted, not
// connections, because the queue holds one notice per key. The caller holds mu_.
std::size_t Server::PresenceLimitLocked() const {
  // Room for every client's state twice over: a watcher that falls further
  // behind than that is cut off and starts again with a fresh list.
  return 2 * clients_.size() + 1024;
}

// Makes the session reachable and announces it to the watchers. Returns its keep-alive interval,
// or nothing once the server is closed, in which case no table has been touched.
std::optional<Duration> Server::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  s->num = next_conn_num_++;
  const Duration keep_alive = Jittered(keep_alive_, keep_alive_jitter_);
  // A key connected again keeps its older connections open; the newest
  // gets its packets.
  auto& set = clients_[s->key];
  set.conns.push_back(s);
  set.active = s;
  // A growing sequence number instead of a time, so that two sessions never tie when Unregister
  // picks a successor.
  s->active_at = ++activity_seq_;
  // From the second connection on, all of them are marked, the older ones too; Unregister clears
  // the mark when one is left.
  if (set.conns.size() > 1) {
    for (const auto& c : set.conns) c->dup.store(true, std::memory_order_relaxed);
  }
  ++connections_;
  // Queued under the lock, so every watcher sees the changes of a key in
  // the order they happened; every connection is announced.
  const std::string frame = s->PresentFrame();
  const std::size_t limit = PresenceLimitLocked();
  for (const auto& w : watchers_) {
    if (w == s) continue;
    // The notice is queued first and then measured; a false result reports that this watcher has
    // fallen too far behind.
    w->Queue([&](SendQueue& q) {
      q.PutPresence(s->key, frame);
      return q.presence_size() <= limit;
    });
  }
  return keep_alive;
}

// A session that was never registered, or has already been removed, leaves by one of the early
// returns, so connections_ drops once per registration.
void Server::Unregister(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  watchers_.erase(s);
  auto it = clients_.find(s->key);
  if (it == clients_.end()) return;
  auto& conns = it->second.conns;
  auto at = std::find(conns.begin(), conns.end(), s);
  if (at == conns.end()) return;
  conns.erase(at);
  --connections_;
  if (!conns.empty()) {
    // The one that spoke (or came) last of those left takes over.
    if (it->second.active == s) {
      // If the connections left have active_at 4, 9 and 7, the one with 9 becomes active.
      it->second.active = *std::max_element(
          conns.begin(), conns.end(),
          [](const auto& a, const auto& b) { return a->active_at < b->active_at; });
    }
    if (conns.size() == 1) conns.front()->dup.store(false, std::memory_order_relaxed);
    return;
  }
  clients_.erase(it);
  // Watchers hear of a key leaving once its last connection has.
  const std::string frame = PeerGoneFrame(s->key, PeerGoneReason::kDisconnected);
  const std::size_t limit = PresenceLimitLocked();
  for (const auto& w : watchers_) {
    w->Queue([&](SendQueue& q) {
      q.PutPresence(s->key, frame);
      return q.presence_size() <= limit;
    });
  }
  // While a peer relay still announces the key it can be reached there, so its correspondents are
  // not told that it left.
  if (!forwarders_.contains(s->key)) NotePeerGoneFromRegionLocked(s->key);
}

// Makes the connection that last spoke the one that gets the key's packets. With a single
// connection there is nothing to choose.
void Server::NoteActivity(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(s->key);
  if (it == clients_.end() || it->second.conns.size() < 2) return;
  s->active_at = ++activity_seq_;
  if (it->second.active == s) return;
  // A session may have been unregistered in the meantime; making it active again would send
  // packets to a connection that is gone.
  if (std::find(it->second.conns.begin(), it->second.conns.end(), s) != it->second.conns.end()) {
    it->second.active = s;
  }
}

void Server::ClosePeer(const NodePublic& key) {
  std::vector<std::shared_ptr<Session>> conns;
  {
    std::lock_guard lock(mu_);
    // Copied because Register and Unregister may change the list as soon as the lock is released.
    if (auto it = clients_.find(key); it != clients_.end()) conns = it->second.conns;
  }
  if (conns.empty()) Logf_(fmt::format("derp: close peer {}: no such client", key.String()));
  for (const auto& c : conns) c->Close();
}

// sent_to_ records, for each source key, the destinations its packets went to and the connection
// number used. Only that connection is told: one that has since taken its place has another number
// and is skipped. The entry is erased at the end, so each departure is reported once. The caller
// holds mu_.
void Server::NotePeerGoneFromRegionLocked(const NodePublic& key) {
  auto it = sent_to_.find(key);
  if (it == sent_to_.end()) return;
  const std::string frame = PeerGoneFrame(key, PeerGoneReason::kDisconnected);
  for (const auto& [dst, num] : it->second) {
    auto c = clients_.find(dst);
    if (c == clients_.end()) continue;
    for (const auto& conn : c->second.conns) {
      if (conn->num != num) continue;
      conn->Queue([&](SendQueue& q) {
        q.PutGone(key, frame);
        return true;
      });
    }
  }
  sent_to_.erase(it);
}

void Server::AddWatcher(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  // A relay meshing with itself learns nothing from its own list.
  if (s->key == public_ || !watchers_.insert(s).second) return;
  // The list is queued under the same lock that made the session a watcher, so no change can fall
  // between the two. No limit applies to this first list, and a key whose active connection is the
  // watcher itself is left out.
  s->Queue([&](SendQueue& q) {
    for (const auto& [k, set] : clients_) {
      if (set.active != s) q.PutPresence(k, set.active->PresentFrame());
    }
    return true;
  });
}

// Tries a local connection first, then a forwarder if may_forward allows it, and otherwise counts
// an unknown destination. kDone means the packet is dealt with, even if it was dropped; kWait
// means the destination's queue was full and the caller still has the packet to offer again.
Server::Delivery Server::Deliver(Session& from, const NodePublic& src, const NodePublic& dst,
                                 std::string_view packet, bool may_forward, bool force) {
  // These references keep the target alive once the lock is released, so queueing and forwarding
  // do not hold up the other sessions.
  std::shared_ptr<Session> local;
  std::shared_ptr<PacketForwarder> fwd;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(dst); it != clients_.end()) {
      local = it->second.active;
      // Noted before the packet is queued, so that NotePeerGoneFromRegionLocked can tell this
      // connection when `src` leaves.
      sent_to_[src][dst] = local->num;
    } else if (auto f = forwarders_.find(dst); may_forward && f != forwarders_.end()) {
      // The peer that announced the key first carries it until it withdraws.
      fwd = f->second.front();
    }
  }
  if (local) {
    switch (local->QueuePacket(EncodeFrame(FrameType::kRecvPacket, src.Raw(), packet),
                               force ? nullptr : &from)) {
      case Session::Put::kQueued:
        break;
      case Session::Put::kDroppedOldest:
        CountDrop(DropReason::kQueueHead);
        break;
      case Session::Put::kGone:
        CountDrop(DropReason::kGone);
        break;
      case Session::Put::kFull:
        return Delivery::kWait;
    }
    return Delivery::kDone;
  }
  if (fwd) {
    if (!fwd->ForwardPacket(src, dst, packet)) CountDrop(DropReason::kWriteError);
    return Delivery::kDone;
  }
  CountDrop(DropReason::kUnknownDest);
  // The packet is checked before the limiter, so ordinary packets do not use up the allowance for
  // these replies.
  if (LooksLikeDisco(packet) && from.not_here.Allow(clock_->Now())) {
    // Only endpoint discovery hears about unknown keys; other packets are
    // dropped as datagrams may be.
    from.Queue([&](SendQueue& q) {
      q.PutGone(dst, PeerGoneFrame(dst, PeerGoneReason::kNotHere));
      return true;
    });
  }
  return Delivery::kDone;
}

void Server::Accept(std::shared_ptr<http::AsyncConn> conn, ConnInfo info) {
  auto s = std::make_shared<Session>(shared_from_this(), conn, std::move(info));
  {
    // The closed check and the insertion share one lock, so a connection is either refused here or
    // seen by Close. The table holds weak references and does not keep sessions alive.
    std::lock_guard lock(mu_);
    if (closed_) {
      conn->Close();
      return;
    }
    sessions_.emplace(s.get(), s);
  }
  s->Start();
}

// The pointer serves only as a key and is not followed. A second call finds nothing and wakes
// nobody.
void Server::ForgetSession(Session* s) {
  {
    std::lock_guard lock(mu_);
    if (sessions_.erase(s) == 0) return;
  }
  sessions_done_.notify_all();
}

// Setting closed_ first turns away new connections and registrations. The open sessions are then
// closed without the lock, and success is returned even if some have not ended within the wait.
Status Server::Close() {
  std::vector<std::shared_ptr<Session>> open;
  std::unique_lock lock(mu_);
  closed_ = true;
  for (const auto& [p, weak] : sessions_) {
    if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  lock.unlock();
  for (const auto& s : open) s->Close();
  // References held here would keep the sessions alive throughout the wait below.
  open.clear();
  lock.lock();
  // Sessions end on their I/O threads; a server that no longer runs them
  // drops them instead, which must not hold this up for good.
  sessions_done_.wait_for(lock, kCloseWait, [&] { return sessions_.empty(); });
  return {};
}

}  // namespace brenvix::derp
