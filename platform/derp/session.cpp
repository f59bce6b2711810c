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
constexpr std::size_t kHeaderLen = 5;

// Frames whose payload the relay reads; any other is dropped unread.
bool Handled(FrameType t) {
  switch (t) {
    case FrameType::kSendPacket:
    case FrameType::kForwardPacket:
    case FrameType::kWatchConns:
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
    default:
      return 1;
  }
}

}  // namespace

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
  const std::string buffered = conn_->TakeBuffered();
  rbuf_.resize(std::max(chunk_, buffered.size()));
  std::memcpy(rbuf_.data(), buffered.data(), buffered.size());
  rend_ = buffered.size();
  {
    std::lock_guard lock(mu_);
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
  if (Process()) ReadMore();
}

void Server::Session::Kick() {
  conn_->Post([self = shared_from_this()] { self->WriteMore(); });
}

void Server::Session::WriteMore() {
  {
    std::lock_guard lock(mu_);
    wbuf_.clear();
    if (!closed_) queue_.TakeBatch(wbuf_, kWriteBatchBytes);
    if (wbuf_.empty()) {
      writing_ = false;
      return;
    }
  }
  conn_->AsyncWrite(wbuf_, [self = shared_from_this()](Status st) {
    if (!st) return self->End("");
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
  if (rend_ + *n == rbuf_.size()) {
    chunk_ = std::min(chunk_ * 2, kMaxReadChunk);
  } else if (*n < chunk_ / 4) {
    chunk_ = std::max(chunk_ / 2, kMinReadChunk);
  }
  rend_ += *n;
  if (Process() && phase_ != Phase::kAdmission) ReadMore();
}

bool Server::Session::Process() {
  while (phase_ == Phase::kHello || phase_ == Phase::kRunning) {
    if (skip_ > 0) {
      const std::size_t drop = std::min<std::uint64_t>(skip_, rend_ - rstart_);
      rstart_ += drop;
      skip_ -= drop;
      if (skip_ > 0) return true;
    }
    if (rend_ - rstart_ < kHeaderLen) return true;
    const auto* h = reinterpret_cast<const unsigned char*>(rbuf_.data() + rstart_);
    const auto type = static_cast<FrameType>(h[0]);
    const std::size_t len = std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 |
                            std::size_t(h[3]) << 8 | h[4];
    if (phase_ == Phase::kHello) {
      if (type != FrameType::kClientInfo || len < kMinClientInfoLen || len > kMaxClientInfoLen) {
        End("expected client info frame");
        return false;
      }
    } else if (!Handled(type)) {
      // Keep-alives, pongs and frames of later versions are skipped unread.
      rstart_ += kHeaderLen;
      skip_ = len;
      continue;
    } else if (len > MaxPayload(type)) {
      End(type == FrameType::kPing ? "bad ping frame" : "frame too large");
      return false;
    }
    if (rend_ - rstart_ < kHeaderLen + len) return true;
    const std::string_view payload(rbuf_.data() + rstart_ + kHeaderLen, len);
    rstart_ += kHeaderLen + len;
    if (phase_ == Phase::kHello) {
      if (!HandleHello(type, payload)) return false;
      continue;
    }
    if (auto st = HandleFrame(type, payload); !st) {
      End(st.error().Message());
      return false;
    }
  }
  return phase_ != Phase::kEnded;
}

bool Server::Session::HandleHello(FrameType, std::string_view payload) {
  auto hello = srv_->OpenHello(payload);
  if (!hello) {
    End(hello.error().Message());
    return false;
  }
  key = hello->key;
  is_prober = hello->info.is_prober;
  can_mesh = hello->can_mesh;
  if (can_mesh || !srv_->NeedsAdmission()) {
    Admitted({});
    return phase_ == Phase::kRunning;
  }
  // The admission check may take seconds: off the I/O thread, with reads
  // paused until it answers.
  phase_ = Phase::kAdmission;
  conn_->Offload([self = shared_from_this()] {
    auto srv = self->server_.lock();
    Status st = srv ? srv->Admit(self->key, self->info.remote_ip) : Failf("relay closed");
    self->conn_->Post([self, st = std::move(st)] {
      auto srv = self->server_.lock();
      if (!srv || self->phase_ != Phase::kAdmission) return;
      self->Admitted(st);
      if (self->phase_ == Phase::kRunning && self->Process()) self->ReadMore();
    });
  });
  return false;
}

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
  Queue([](SendQueue&) { return true; });
}

void Server::Session::ArmKeepAlive() {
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

Status Server::Session::HandleFrame(FrameType type, std::string_view p) {
  switch (type) {
    case FrameType::kSendPacket: {
      if (p.size() < kKeyLen) return Failf("short send packet frame");
      auto dst = NodePublic::FromRaw(p.substr(0, kKeyLen));
      srv_->Deliver(*this, key, *dst, p.substr(kKeyLen), /*may_forward=*/true);
      return {};
    }
    case FrameType::kForwardPacket: {
      // Only mesh peers may speak for other clients, and only to local ones.
      if (!can_mesh) return Failf("insufficient permissions");
      if (p.size() < 2 * kKeyLen) return Failf("short forward packet frame");
      auto src = NodePublic::FromRaw(p.substr(0, kKeyLen));
      auto dst = NodePublic::FromRaw(p.substr(kKeyLen, kKeyLen));
      srv_->Deliver(*this, *src, *dst, p.substr(2 * kKeyLen), /*may_forward=*/false);
      return {};
    }
    case FrameType::kWatchConns:
      if (!can_mesh) return Failf("insufficient permissions");
      if (!p.empty()) return Failf("watch frame with payload");
      srv_->AddWatcher(shared_from_this());
      return {};
    case FrameType::kPing: {
      if (p.size() < 8) return Failf("bad ping frame");
      // One pong may wait; pings beyond it are not answered.
      Queue([&](SendQueue& q) {
        q.PutPong(EncodeFrame(FrameType::kPong, p.substr(0, 8)));
        return true;
      });
      return {};
    }
    case FrameType::kNotePreferred:
      if (p.size() != 1) return Failf("bad note preferred frame");
      return {};
    default:
      return {};
  }
}

void Server::Session::End(std::string_view why) {
  if (phase_ == Phase::kEnded) return;
  const bool was_admitted = registered_;
  phase_ = Phase::kEnded;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  if (keep_alive_timer_) keep_alive_timer_->Stop();
  conn_->Close();
  auto srv = server_.lock();
  if (!srv) return;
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
  srv->ForgetSession(this);
}

}  // namespace brenvix::derp
