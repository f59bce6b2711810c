/*
 * Runs one relay client's connection from handshake to teardown, driven by callbacks on that
 * connection's I/O thread. Incoming bytes go from ReadMore through OnRead to Process, which cuts
 * them into frames and then asks for more bytes, pauses or ends. Outgoing frames collect in queue_
 * and leave through WriteMore, one batch at a time. Other sessions' threads may call QueuePacket,
 * so the queue and its flags are guarded by mu_, while phase_ and the read buffer have no lock and
 * are reached from elsewhere by posting to the connection. End is the single way out.
 */
#include "platform/derp/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace brenvix::derp {
namespace {

constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kMinClientInfoLen = kKeyLen + 24 + 16;
constexpr std::size_t kMaxClientInfoLen = 256 << 10;
constexpr std::size_t kMaxPingLen = 1000;
constexpr std::size_t kWriteBatchBytes = 64 << 10;
// Reads start small, so an idle client holds little, and grow while the
// client keeps the buffer full.
constexpr std::size_t kMinReadChunk = 2 << 10;
constexpr std::size_t kMaxReadChunk = 64 << 10;
// One type byte, then the payload length in four bytes, highest first.
constexpr std::size_t kHeaderLen = 5;

// Frames whose payload the relay reads; any other is dropped unread.
bool Handled(FrameType t) {
  switch (t) {
    case FrameType::kSendPacket:
    case FrameType::kForwardPacket:
    case FrameType::kWatchConns:
    case FrameType::kClosePeer:
    case FrameType::kPing:
    case FrameType::kNotePreferred:
      return true;
    default:
      return false;
  }
}

// The largest payload a handled frame may have; beyond it the client is cut off.
std::size_t MaxPayload(FrameType t) {
  switch (t) {
    case FrameType::kSendPacket:
      return kKeyLen + kMaxPacketSize;
    case FrameType::kForwardPacket:
      return 2 * kKeyLen + kMaxPacketSize;
    case FrameType::kPing:
      return kMaxPingLen;
    case FrameType::kClosePeer:
      return kKeyLen;
    // Process asks only about handled types, so this covers kWatchConns and kNotePreferred. A
    // one-byte watch frame passes here and is refused in HandleFrame.
    default:
      return 1;
  }
}

}  // namespace

// A token bucket refilled at one token per second up to kBurst. With 0.4 tokens left, a call 0.7 s
// later finds 1.1, is allowed and leaves 0.1. The first call adds nothing, and a clock that steps
// back neither refills nor moves last_.
bool NotHereLimiter::Allow(TimePoint now) {
  if (last_ != TimePoint{} && now > last_) {
    tokens_ = std::min(kBurst, tokens_ + std::chrono::duration<double>(now - last_).count());
  }
  if (now > last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Server::Session::Session(std::shared_ptr<Server> server, std::shared_ptr<http::AsyncConn> conn,
                         ConnInfo conn_info)
    : info(std::move(conn_info)),
      server_(server),
      srv_(server.get()),
      conn_(std::move(conn)),
      queue_(kPerClientSendQueueDepth),
      chunk_(kMinReadChunk) {}

// End forgets the session too; this covers one destroyed without having gone through End.
Server::Session::~Session() {
  if (auto srv = server_.lock()) srv->ForgetSession(this);
}

std::uint8_t Server::Session::PresenceFlags() const {
  std::uint8_t f = 0;
  if (can_mesh) f |= kPeerIsMeshPeer;
  if (is_prober) f |= kPeerIsProber;
  if (info.not_ideal) f |= kPeerNotIdeal;
  return f ? f : kPeerIsRegular;
}

// The payload is the key, the 16-byte address, the port with its high byte first (443 becomes 0x01
// 0xBB) and one byte of flags.
std::string Server::Session::PresentFrame() const {
  std::string p(key.Raw());
  p += IP16(info.remote_ip);
  p += static_cast<char>(info.remote_port >> 8);
  p += static_cast<char>(info.remote_port & 0xff);
  p += static_cast<char>(PresenceFlags());
  return EncodeFrame(FrameType::kPeerPresent, p);
}

void Server::Session::Start() {
  // A client that never finishes its handshake does not hold the connection.
  conn_->SetDeadline(kHandshakeTimeout);
  // Bytes that arrived along with the HTTP request go to the front of the read buffer, or the
  // first frames would be lost.
  const std::string buffered = conn_->TakeBuffered();
  rbuf_.resize(std::max(chunk_, buffered.size()));
  std::memcpy(rbuf_.data(), buffered.data(), buffered.size());
  rend_ = buffered.size();
  {
    std::lock_guard lock(mu_);
    // Set before the first write because Process below may already get as far as Admitted, whose
    // Queue call must not start a second write into wbuf_.
    writing_ = true;
  }
  std::string hello(kMagic);
  hello.append(srv_->public_.Raw());
  wbuf_ = EncodeFrame(FrameType::kServerKey, hello);
  conn_->AsyncWrite(wbuf_, [self = shared_from_this()](Status st) {
    if (!st) return self->End("");
    self->WriteMore();
  });
  // Fast-start clients send their key with the request.
  if (Process() == Turn::kRead) ReadMore();
}

// Called from the senders' threads. With the queue full and a waiter given, the frame is not
// taken: the waiter is noted and gets kFull. Without a waiter, or once this client is behind, the
// oldest packet makes room instead. At a depth of 32, the 33rd waiting packet is the first to meet
// this choice.
Server::Session::Put Server::Session::QueuePacket(std::string frame, Session* waiter) {
  bool kick = false;
  Put put = Put::kQueued;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Put::kGone;
    if (queue_.packets_full()) {
      if (waiter && !behind_) {
        auto w = waiter->weak_from_this();
        // Compares ownership rather than locking each entry, so a sender that tries again is
        // listed once and expired entries do no harm.
        const bool known = std::any_of(waiters_.begin(), waiters_.end(), [&](const auto& x) {
          return !x.owner_before(w) && !w.owner_before(x);
        });
        if (!known) waiters_.push_back(std::move(w));
        return Put::kFull;
      }
      // Stays set until WriteMore finds the queue empty, so a slow client costs its senders one
      // wait and not one for each packet.
      behind_ = true;
    }
    if (!queue_.PutPacket(std::move(frame))) put = Put::kDroppedOldest;
    // If a write is under way, its completion calls WriteMore and picks this frame up; only an
    // idle writer needs a kick.
    if (!writing_) writing_ = kick = true;
  }
  if (kick) Kick();
  return put;
}

void Server::Session::Kick() {
  conn_->Post([self = shared_from_this()] { self->WriteMore(); });
}

// Runs only while writing_ is true, either from a kick or from the previous write's completion, so
// wbuf_ is never changed under a pending write.
void Server::Session::WriteMore() {
  std::vector<std::weak_ptr<Session>> waiters;
  {
    std::lock_guard lock(mu_);
    wbuf_.clear();
    wbuf_packets_ = 0;
    if (!closed_) wbuf_packets_ = queue_.TakeBatch(wbuf_, kWriteBatchBytes);
    if (wbuf_.empty()) {
      // All written: caught up.
      writing_ = false;
      behind_ = false;
      return;
    }
    // A batch of control frames alone frees no packet slot, so the waiters stay listed for a later
    // one.
    if (wbuf_packets_ > 0) waiters.swap(waiters_);
  }
  // Senders waiting for room go on (on their own threads).
  for (const auto& weak : waiters) {
    if (auto w = weak.lock()) w->conn_->Post([w] { w->RoomMade(); });
  }
  conn_->AsyncWrite(wbuf_, [self = shared_from_this()](Status st) {
    if (!st) {
      if (auto srv = self->server_.lock()) {
        // This batch has already left the queue, so the count End takes from DropPackets does not
        // include it.
        srv->CountDrop(DropReason::kWriteError, self->wbuf_packets_);
      }
      return self->End("");
    }
    // A flood's large batch is not kept for a client that goes idle.
    if (self->wbuf_.capacity() > 2 * kWriteBatchBytes) std::string().swap(self->wbuf_);
    self->WriteMore();
  });
}

void Server::Session::ReadMore() {
  if (rstart_ == rend_) {
    rstart_ = rend_ = 0;
    // Give back what a burst of large frames made the buffer grow to.
    if (rbuf_.size() > 2 * chunk_) std::vector<char>(chunk_).swap(rbuf_);
  } else if (rstart_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  std::size_t want = chunk_;
  // A whole header here means an incomplete frame whose length Process has already checked, so the
  // subtraction cannot wrap and the growth is bounded. With 2048 bytes held of a 10000-byte
  // payload, want is 5 + 10000 - 2048 = 7957, enough to finish the frame in one buffer.
  if (skip_ == 0 && rend_ >= kHeaderLen) {
    const auto* h = reinterpret_cast<const unsigned char*>(rbuf_.data());
    const std::size_t len = std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 |
                            std::size_t(h[3]) << 8 | h[4];
    want = std::max(want, kHeaderLen + len - rend_);
  }
  if (rbuf_.size() < rend_ + want) rbuf_.resize(rend_ + want);
  conn_->AsyncRead(std::span<char>(rbuf_.data() + rend_, rbuf_.size() - rend_),
                   [self = shared_from_this()](Result<std::size_t> n) { self->OnRead(n); });
}

void Server::Session::OnRead(Result<std::size_t> n) {
  if (phase_ == Phase::kEnded) return;
  // Held while frames are handled.
  auto srv = server_.lock();
  if (!srv) return End("");
  if (!n || *n == 0) return End("");
  // A read that fills the buffer doubles the next chunk; one below a quarter of the chunk halves
  // it. At 4096, a read of 1000 bytes brings it back to 2048.
  if (rend_ + *n == rbuf_.size()) {
    chunk_ = std::min(chunk_ * 2, kMaxReadChunk);
  } else if (*n < chunk_ / 4) {
    chunk_ = std::max(chunk_ / 2, kMinReadChunk);
  }
  rend_ += *n;
  if (Process() == Turn::kRead) ReadMore();
}

// On kRead the caller must call ReadMore; on kPaused it must not, because the admission answer or
// Resume carries on later. This keeps at most one read pending. Payload views point into rbuf_, so
// the buffer must not move while a frame is handled.
Server::Session::Turn Server::Session::Process() {
  while (!waiting_room_ && (phase_ == Phase::kHello || phase_ == Phase::kRunning)) {
    if (skip_ > 0) {
      const std::size_t drop = std::min<std::uint64_t>(skip_, rend_ - rstart_);
      rstart_ += drop;
      skip_ -= drop;
      if (skip_ > 0) return Turn::kRead;
    }
    if (rend_ - rstart_ < kHeaderLen) return Turn::kRead;
    const auto* h = reinterpret_cast<const unsigned char*>(rbuf_.data() + rstart_);
    const auto type = static_cast<FrameType>(h[0]);
    const std::size_t len = std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 |
                            std::size_t(h[3]) << 8 | h[4];
    if (phase_ == Phase::kHello) {
      if (type != FrameType::kClientInfo || len < kMinClientInfoLen || len > kMaxClientInfoLen) {
        End("expected client info frame");
        return Turn::kEnded;
      }
      if (rend_ - rstart_ < kHeaderLen + len) return Turn::kRead;
      const std::string_view payload(rbuf_.data() + rstart_ + kHeaderLen, len);
      // Consumed before the handler runs, since a pause for admission resumes here with the frame
      // after the hello.
      rstart_ += kHeaderLen + len;
      if (const Turn t = HandleHello(payload); t != Turn::kRead) return t;
      continue;
    }
    // Of a key connected more than once, the one that sends is the one
    // that receives.
    if (dup.load(std::memory_order_relaxed)) srv_->NoteActivity(shared_from_this());
    if (!Handled(type)) {
      // Keep-alives, pongs and frames of later versions are skipped unread.
      rstart_ += kHeaderLen;
      // May exceed what is buffered; the rest is discarded over later reads, so a large unknown
      // frame never makes the buffer grow.
      skip_ = len;
      continue;
    }
    // Checked before waiting for the payload, so an oversized frame is refused on its header
    // alone.
    if (len > MaxPayload(type)) {
      End(type == FrameType::kPing ? "bad ping frame" : "frame too large");
      return Turn::kEnded;
    }
    if (rend_ - rstart_ < kHeaderLen + len) return Turn::kRead;
    const std::string_view payload(rbuf_.data() + rstart_ + kHeaderLen, len);
    auto handled = HandleFrame(type, payload);
    if (!handled) {
      End(handled.error().Message());
      return Turn::kEnded;
    }
    if (!*handled) {
      // The frame stays in the buffer until its receiver has room.
      WaitForRoom();
      return Turn::kPaused;
    }
    force_next_ = false;
    rstart_ += kHeaderLen + len;
  }
  if (phase_ == Phase::kEnded) return Turn::kEnded;
  return Turn::kPaused;
}

void Server::Session::WaitForRoom() {
  waiting_room_ = true;
  // Numbers each wait so that a timer callback left over from an earlier one, already due when it
  // was stopped, does not force the current frame.
  const std::uint64_t wait = ++room_wait_;
  room_timer_ = conn_->After(kRoomWait, [weak = weak_from_this(), wait] {
    auto self = weak.lock();
    if (!self || !self->waiting_room_ || self->room_wait_ != wait) return;
    // The receiver did not make room in time: it has fallen behind.
    self->force_next_ = true;
    self->Resume();
  });
}

// The notice may come after the timer has already resumed reading, and is then ignored. One left
// from an earlier wait merely brings the next try forward.
void Server::Session::RoomMade() {
  if (waiting_room_) Resume();
}

void Server::Session::Resume() {
  // Must be cleared first, or Process would not enter its loop. The frame is still at rstart_, so
  // it is parsed and delivered afresh, and may wait again unless force_next_ is set.
  waiting_room_ = false;
  if (room_timer_) room_timer_->Stop();
  room_timer_.reset();
  if (phase_ != Phase::kRunning) return;
  // Held while frames are handled.
  auto srv = server_.lock();
  if (!srv) return End("");
  if (Process() == Turn::kRead) ReadMore();
}

Server::Session::Turn Server::Session::HandleHello(std::string_view payload) {
  auto hello = srv_->OpenHello(payload);
  if (!hello) {
    End(hello.error().Message());
    return Turn::kEnded;
  }
  key = hello->key;
  is_prober = hello->info.is_prober;
  can_mesh = hello->can_mesh;
  if (can_mesh || !srv_->NeedsAdmission()) {
    Admitted({});
    return phase_ == Phase::kRunning ? Turn::kRead : Turn::kEnded;
  }
  // The admission check may take seconds: off the I/O thread, with reads
  // paused until it answers.
  phase_ = Phase::kAdmission;
  conn_->Offload([self = shared_from_this()] {
    auto srv = self->server_.lock();
    Status st = srv ? srv->Admit(self->key, self->info.remote_ip) : Failf("relay closed");
    self->conn_->Post([self, st = std::move(st)] {
      // The session may have ended while the check ran, so the answer counts only if it is still
      // in admission.
      auto srv = self->server_.lock();
      if (!srv || self->phase_ != Phase::kAdmission) return;
      self->Admitted(st);
      // Frames that arrived behind the hello are already buffered and are handled before a new
      // read starts.
      if (self->phase_ == Phase::kRunning && self->Process() == Turn::kRead) self->ReadMore();
    });
  });
  return Turn::kPaused;
}

// Order matters: the info frame is placed before Register makes the session reachable, so no
// packet can precede it. A failure up to there ends the session with registered_ false, so End
// logs a refusal and does not unregister.
void Server::Session::Admitted(Status st) {
  if (!st) return End(st.error().Message());
  auto srv = server_.lock();
  if (!srv) return End("relay closed");
  auto info_frame = srv->ServerInfoFrame(key);
  if (!info_frame) return End(info_frame.error().Message());
  {
    std::lock_guard lock(mu_);
    // Before anything else: no other session can reach this one yet.
    queue_.SetFirst(std::move(*info_frame));
  }
  auto keep_alive = srv->Register(shared_from_this());
  if (!keep_alive) return End("relay closed");
  phase_ = Phase::kRunning;
  keep_alive_ = *keep_alive;
  registered_ = true;
  conn_->SetDeadline(Duration::zero());
  conn_->SetWriteTimeout(kClientWriteTimeout);
  ArmKeepAlive();
  // Adds nothing itself; it gets the writer going for the info frame, which SetFirst only stored.
  Queue([](SendQueue&) { return true; });
}

void Server::Session::ArmKeepAlive() {
  // The timer holds a weak reference so that it does not keep a finished session alive, and each
  // firing arms the next.
  keep_alive_timer_ = conn_->After(keep_alive_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->phase_ == Phase::kEnded) return;
    self->Queue([](SendQueue& q) {
      q.PutKeepAlive();
      return true;
    });
    self->ArmKeepAlive();
  });
}

// True means the frame is done with, false that the receiver is full and the same frame will be
// handed in again, and an error ends the session with its message. Only the two packet frames may
// return false.
Result<bool> Server::Session::HandleFrame(FrameType type, std::string_view p) {
  switch (type) {
    case FrameType::kSendPacket: {
      if (p.size() < kKeyLen) return Failf("short send packet frame");
      auto dst = NodePublic::FromRaw(p.substr(0, kKeyLen));
      // The source is the key proven in the handshake, so a client cannot send under another's
      // name.
      return srv_->Deliver(*this, key, *dst, p.substr(kKeyLen), /*may_forward=*/true,
                           force_next_) == Delivery::kDone;
    }
    case FrameType::kForwardPacket: {
      // Only mesh peers may speak for other clients, and only to local ones.
      if (!can_mesh) return Failf("insufficient permissions");
      if (p.size() < 2 * kKeyLen) return Failf("short forward packet frame");
      auto src = NodePublic::FromRaw(p.substr(0, kKeyLen));
      auto dst = NodePublic::FromRaw(p.substr(kKeyLen, kKeyLen));
      return srv_->Deliver(*this, *src, *dst, p.substr(2 * kKeyLen), /*may_forward=*/false,
                           force_next_) == Delivery::kDone;
    }
    case FrameType::kWatchConns:
      if (!can_mesh) return Failf("insufficient permissions");
      if (!p.empty()) return Failf("watch frame with payload");
      srv_->AddWatcher(shared_from_this());
      return true;
    case FrameType::kClosePeer:
      if (!can_mesh) return Failf("insufficient permissions");
      if (p.size() != kKeyLen) return Failf("bad close peer frame");
      srv_->ClosePeer(*NodePublic::FromRaw(p));
      return true;
    case FrameType::kPing: {
      if (p.size() < 8) return Failf("bad ping frame");
      // One pong may wait; pings beyond it are not answered.
      Queue([&](SendQueue& q) {
        // Only the first 8 bytes are echoed: a 100-byte ping gets an 8-byte pong.
        q.PutPong(EncodeFrame(FrameType::kPong, p.substr(0, 8)));
        return true;
      });
      return true;
    }
    case FrameType::kNotePreferred:
      if (p.size() != 1) return Failf("bad note preferred frame");
      return true;
    default:
      return true;
  }
}

// Later calls do nothing, so the first reason is the one logged. An empty reason, used for
// ordinary disconnects, logs nothing.
void Server::Session::End(std::string_view why) {
  if (phase_ == Phase::kEnded) return;
  const bool was_admitted = registered_;
  phase_ = Phase::kEnded;
  std::size_t dropped = 0;
  std::vector<std::weak_ptr<Session>> waiters;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the drop below: QueuePacket then answers kGone, and no packet can
    // slip in uncounted.
    closed_ = true;
    dropped = queue_.DropPackets();
    waiters.swap(waiters_);
  }
  // Senders waiting for room here go on: their packets for this session
  // are dropped.
  for (const auto& weak : waiters) {
    if (auto w = weak.lock()) w->conn_->Post([w] { w->RoomMade(); });
  }
  if (keep_alive_timer_) keep_alive_timer_->Stop();
  if (room_timer_) room_timer_->Stop();
  room_timer_.reset();
  conn_->Close();
  auto srv = server_.lock();
  if (!srv) return;
  srv->CountDrop(DropReason::kGone, dropped);
  if (registered_) {
    srv->Unregister(shared_from_this());
    registered_ = false;
  }
  if (!why.empty()) {
    if (was_admitted) {
      srv->Logf_(fmt::format("derp: client {} ({}) closed: {}", key.String(), info.remote_ip, why));
    } else {
      srv->Logf_(fmt::format("derp: client {} refused: {}", info.remote_ip, why));
    }
  }
  // Comes last because the relay's Close waits for sessions to be forgotten, and by then this
  // one's cleanup is done.
  srv->ForgetSession(this);
}

}  // namespace brenvix::derp
