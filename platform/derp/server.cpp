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
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/json_writer.h"
#include "platform/derp/send_queue.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::derp {
namespace {

constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);
constexpr Duration kVerifyTimeout = std::chrono::seconds(5);
constexpr std::size_t kVerifyBodyLimit = 4096;
constexpr std::size_t kMinClientInfoLen = kKeyLen + 24 + 16;
constexpr std::size_t kMaxClientInfoLen = 256 << 10;
constexpr std::size_t kWriteBatchBytes = 64 << 10;
constexpr std::size_t kMaxPingLen = 1000;

// Replies about unknown destinations: 1 a second, 3 at once, per client.
class NotHereLimiter {
 public:
  bool Allow(TimePoint now) {
    if (last_ != TimePoint{} && now > last_) {
      tokens_ = std::min(kBurst, tokens_ + std::chrono::duration<double>(now - last_).count());
    }
    if (now > last_) last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  static constexpr double kBurst = 3;
  double tokens_ = kBurst;
  TimePoint last_{};
};

// The 16-byte form of an address: IPv4 mapped into IPv6, zeros when the
// text is no address.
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

std::string PeerGoneFrame(const NodePublic& key, PeerGoneReason reason) {
  std::string p(key.Raw());
  p += static_cast<char>(reason);
  return EncodeFrame(FrameType::kPeerGone, p);
}

Duration Jittered(Duration interval, Duration max_jitter) {
  if (max_jitter <= Duration::zero()) return interval;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> d(0, max_jitter.count() - 1);
  return interval + Duration(d(rng));
}

}  // namespace

std::string UnmapIP(std::string_view ip) {
  in6_addr v6;
  const std::string text(ip);
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return text;
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf)) return text;
  return buf;
}

bool LooksLikeDisco(std::string_view packet) {
  static constexpr std::string_view kDiscoMagic = "TS\xF0\x9F\x92\xAC";
  // Magic, the sender's disco key (32) and a nonce (24).
  return packet.size() >= kDiscoMagic.size() + 32 + 24 && packet.starts_with(kDiscoMagic);
}

// One connected client. Its reader runs on the session's own thread; frames
// for it wait in its send queue for a writer thread, so that a slow or
// dead client holds up nobody but itself.
struct Server::Session {
  NodePublic key;
  std::uint64_t num = 0;  // tells this connection of the key from later ones
  std::shared_ptr<net::Conn> conn;
  ConnInfo info;
  bool can_mesh = false;
  bool is_prober = false;
  Duration keep_alive{};
  NotHereLimiter not_here;  // reader only

  std::mutex mu;
  std::condition_variable cv;
  SendQueue queue{kPerClientSendQueueDepth};
  bool stopping = false;
  std::thread writer;

  std::uint8_t PresenceFlags() const {
    std::uint8_t f = 0;
    if (can_mesh) f |= kPeerIsMeshPeer;
    if (is_prober) f |= kPeerIsProber;
    if (info.not_ideal) f |= kPeerNotIdeal;
    return f ? f : kPeerIsRegular;
  }

  // What watchers are told when this connection arrives.
  std::string PresentFrame() const {
    std::string p(key.Raw());
    p += IP16(info.remote_ip);
    p += static_cast<char>(info.remote_port >> 8);
    p += static_cast<char>(info.remote_port & 0xff);
    p += static_cast<char>(PresenceFlags());
    return EncodeFrame(FrameType::kPeerPresent, p);
  }

  // Runs `put` on the queue unless the session is ending, then wakes the
  // writer. `put` returns false to cut the client off.
  template <class F>
  void Queue(F&& put) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      if (!put(queue)) {
        stopping = true;
        conn->Close();
        cv.notify_all();
        return;
      }
    }
    cv.notify_one();
  }

  void StartWriter() {
    writer = std::thread([this] { WriteLoop(); });
  }

  void StopWriter() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (writer.joinable()) writer.join();
  }

  void WriteLoop() {
    auto next_keep_alive = std::chrono::steady_clock::now() + keep_alive;
    std::string batch;
    for (;;) {
      batch.clear();
      {
        std::unique_lock lock(mu);
        cv.wait_until(lock, next_keep_alive, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        if (std::chrono::steady_clock::now() >= next_keep_alive) {
          queue.PutKeepAlive();
          next_keep_alive += keep_alive;
        }
        queue.TakeBatch(batch, kWriteBatchBytes);
      }
      if (batch.empty()) continue;
      std::weak_ptr<net::Conn> weak = conn;
      auto watchdog = SystemClock().AfterFunc(kClientWriteTimeout, [weak] {
        if (auto c = weak.lock()) c->Close();
      });
      const Status st = conn->Write(batch);
      watchdog->Stop();
      if (!st) {
        conn->Close();
        return;
      }
    }
  }
};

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

std::shared_ptr<Server> Server::NewServer(NodePrivate key, Logf logf) {
  return std::shared_ptr<Server>(new Server(std::move(key), std::move(logf)));
}

Server::Server(NodePrivate key, Logf logf)
    : private_(std::move(key)), public_(private_.Public()), logf_(std::move(logf)) {}

Server::~Server() { (void)Close(); }

void Server::Logf_(std::string_view s) const {
  if (logf_) logf_(s);
}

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

void Server::SetVerifyClientURL(std::string url, bool fail_open) {
  httpclient::ClientOptions opts;
  opts.timeout = kVerifyTimeout;
  opts.redirects = httpclient::RedirectPolicy::kNone;
  opts.max_body_bytes = kVerifyBodyLimit;
  auto client = httpclient::Client::New(opts);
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

void Server::SetKeepAlive(Duration interval, Duration max_jitter) {
  std::lock_guard lock(mu_);
  keep_alive_ = interval;
  keep_alive_jitter_ = max_jitter;
}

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
  if (!clients_.contains(dst)) NotePeerGoneFromRegionLocked(dst);
}

Result<std::shared_ptr<X509>> Server::MetaCert() {
  std::call_once(meta_once_, [this] { meta_cert_ = MakeMetaCert(public_); });
  return meta_cert_;
}

std::size_t Server::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

Result<std::shared_ptr<Server::Session>> Server::Handshake(net::Conn& conn, FrameReader& reader,
                                                           const ConnInfo& conn_info) {
  std::string hello(kMagic);
  hello.append(public_.Raw());
  if (auto st = conn.Write(EncodeFrame(FrameType::kServerKey, hello)); !st) return Fail(st.error());
  auto f = reader.Next(kMaxClientInfoLen);
  if (!f) return Fail(f.error());
  if (f->type != FrameType::kClientInfo || f->payload.size() < kMinClientInfoLen)
    return Failf("expected client info frame");
  auto client_key = NodePublic::FromRaw(std::string_view(f->payload).substr(0, kKeyLen));
  if (!client_key) return Fail(client_key.error());
  auto plain = OpenBox(std::string_view(f->payload).substr(kKeyLen), *client_key, private_);
  if (!plain) return Fail(Error::Wrap("client info", plain.error()));
  auto info = DecodeClientInfo(*plain);
  if (!info) return Fail(info.error());

  auto s = std::make_shared<Session>();
  s->key = *client_key;
  s->info = conn_info;
  s->is_prober = info->is_prober;
  if (has_mesh_key_ && !info->mesh_key.empty()) {
    KeyBytes given;
    s->can_mesh = DecodeHex32(info->mesh_key, given) &&
                  sodium_memcmp(given.data(), mesh_key_.data(), given.size()) == 0;
  }
  if (!s->can_mesh) {
    if (auto st = Admit(s->key, conn_info.remote_ip); !st) return Fail(st.error());
  }
  json::Writer w;
  w.BeginObject().Key("version").Int(kProtocolVersion).EndObject();
  auto sealed = SealBox(w.str(), s->key, private_);
  if (!sealed) return Fail(sealed.error());
  // Queued, not written: the writer starts only once the client is
  // registered, so a client never hears it is connected while packets sent
  // to it would still be dropped as for an unknown peer.
  s->queue.SetFirst(EncodeFrame(FrameType::kServerInfo, *sealed));
  return s;
}

std::size_t Server::PresenceLimitLocked() const {
  // Room for every client's state twice over: a watcher that falls further
  // behind than that is cut off and starts again with a fresh list.
  return 2 * clients_.size() + 1024;
}

void Server::Register(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lock(mu_);
    s->num = next_conn_num_++;
    s->keep_alive = Jittered(keep_alive_, keep_alive_jitter_);
    auto& slot = clients_[s->key];
    replaced = std::move(slot);
    slot = s;
    // Queued under the lock, so every watcher sees the changes of a key in
    // the order they happened.
    const std::string frame = s->PresentFrame();
    const std::size_t limit = PresenceLimitLocked();
    for (const auto& w : watchers_) {
      if (w == s) continue;
      w->Queue([&](SendQueue& q) {
        q.PutPresence(s->key, frame);
        return q.presence_size() <= limit;
      });
    }
  }
  // A key connects once: the newer connection wins.
  if (replaced) replaced->conn->Close();
}

void Server::Unregister(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  watchers_.erase(s);
  auto it = clients_.find(s->key);
  if (it == clients_.end() || it->second != s) return;
  clients_.erase(it);
  const std::string frame = PeerGoneFrame(s->key, PeerGoneReason::kDisconnected);
  const std::size_t limit = PresenceLimitLocked();
  for (const auto& w : watchers_) {
    w->Queue([&](SendQueue& q) {
      q.PutPresence(s->key, frame);
      return q.presence_size() <= limit;
    });
  }
  if (!forwarders_.contains(s->key)) NotePeerGoneFromRegionLocked(s->key);
}

void Server::NotePeerGoneFromRegionLocked(const NodePublic& key) {
  auto it = sent_to_.find(key);
  if (it == sent_to_.end()) return;
  const std::string frame = PeerGoneFrame(key, PeerGoneReason::kDisconnected);
  for (const auto& [dst, num] : it->second) {
    auto c = clients_.find(dst);
    if (c == clients_.end() || c->second->num != num) continue;
    c->second->Queue([&](SendQueue& q) {
      q.PutGone(key, frame);
      return true;
    });
  }
  sent_to_.erase(it);
}

void Server::AddWatcher(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  // A relay meshing with itself learns nothing from its own list.
  if (s->key == public_ || !watchers_.insert(s).second) return;
  s->Queue([&](SendQueue& q) {
    for (const auto& [k, c] : clients_) {
      if (c != s) q.PutPresence(k, c->PresentFrame());
    }
    return true;
  });
}

void Server::Deliver(Session& from, const NodePublic& src, const NodePublic& dst,
                     std::string_view packet, bool may_forward) {
  std::shared_ptr<Session> local;
  std::shared_ptr<PacketForwarder> fwd;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(dst); it != clients_.end()) {
      local = it->second;
      auto& heard = sent_to_[src];
      if (auto h = heard.find(dst); h == heard.end() || h->second != local->num) {
        heard[dst] = local->num;
      }
    } else if (auto f = forwarders_.find(dst); may_forward && f != forwarders_.end()) {
      // The peer that announced the key first carries it until it withdraws.
      fwd = f->second.front();
    }
  }
  if (local) {
    std::string frame = EncodeFrame(FrameType::kRecvPacket, src.Raw(), packet);
    local->Queue([&](SendQueue& q) {
      q.PutPacket(std::move(frame));
      return true;
    });
  } else if (fwd) {
    (void)fwd->ForwardPacket(src, dst, packet);
  } else if (LooksLikeDisco(packet) && from.not_here.Allow(clock_->Now())) {
    // Only endpoint discovery hears about unknown keys; other packets are
    // dropped as datagrams may be.
    from.Queue([&](SendQueue& q) {
      q.PutGone(dst, PeerGoneFrame(dst, PeerGoneReason::kNotHere));
      return true;
    });
  }
}

void Server::Accept(std::unique_ptr<net::Conn> owned, ConnInfo info) {
  std::shared_ptr<net::Conn> conn = std::move(owned);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      conn->Close();
      return;
    }
    open_conns_.insert(conn);
  }
  auto forget = [&] {
    conn->Close();
    {
      std::lock_guard lock(mu_);
      open_conns_.erase(conn);
    }
    sessions_done_.notify_all();
  };
  // A client that never finishes its handshake does not hold the connection.
  std::weak_ptr<net::Conn> weak = conn;
  auto guard = SystemClock().AfterFunc(kHandshakeTimeout, [weak] {
    if (auto c = weak.lock()) c->Close();
  });
  FrameReader reader(*conn);
  auto session = Handshake(*conn, reader, info);
  guard->Stop();
  if (!session) {
    Logf_(fmt::format("derp: client {} refused: {}", info.remote_ip, session.error().Message()));
    forget();
    return;
  }
  std::shared_ptr<Session> s = *session;
  s->conn = conn;
  Register(s);
  s->StartWriter();
  if (auto st = Serve(s, reader); !st) {
    Logf_(fmt::format("derp: client {} ({}) closed: {}", s->key.String(), info.remote_ip,
                      st.error().Message()));
  }
  Unregister(s);
  s->StopWriter();
  forget();
}

Status Server::Serve(const std::shared_ptr<Session>& s, FrameReader& reader) {
  for (;;) {
    auto f = reader.Next();
    if (!f) return {};
    const std::string_view p = f->payload;
    switch (f->type) {
      case FrameType::kSendPacket: {
        if (p.size() < kKeyLen) return Failf("short send packet frame");
        if (p.size() - kKeyLen > kMaxPacketSize) return Failf("packet too large");
        auto dst = NodePublic::FromRaw(p.substr(0, kKeyLen));
        Deliver(*s, s->key, *dst, p.substr(kKeyLen), /*may_forward=*/true);
        break;
      }
      case FrameType::kForwardPacket: {
        // Only mesh peers may speak for other clients, and only to local ones.
        if (!s->can_mesh) return Failf("insufficient permissions");
        if (p.size() < 2 * kKeyLen) return Failf("short forward packet frame");
        if (p.size() - 2 * kKeyLen > kMaxPacketSize) return Failf("packet too large");
        auto src = NodePublic::FromRaw(p.substr(0, kKeyLen));
        auto dst = NodePublic::FromRaw(p.substr(kKeyLen, kKeyLen));
        Deliver(*s, *src, *dst, p.substr(2 * kKeyLen), /*may_forward=*/false);
        break;
      }
      case FrameType::kWatchConns:
        if (!s->can_mesh) return Failf("insufficient permissions");
        if (!p.empty()) return Failf("watch frame with payload");
        AddWatcher(s);
        break;
      case FrameType::kPing: {
        if (p.size() < 8 || p.size() > kMaxPingLen) return Failf("bad ping frame");
        // One pong may wait; pings beyond it are not answered.
        const std::string pong = EncodeFrame(FrameType::kPong, p.substr(0, 8));
        s->Queue([&](SendQueue& q) {
          q.PutPong(pong);
          return true;
        });
        break;
      }
      case FrameType::kNotePreferred:
        if (p.size() != 1) return Failf("bad note preferred frame");
        break;
      default:
        break;  // keep-alives, pongs and unknown frames
    }
  }
}

Status Server::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (const auto& c : open_conns_) c->Close();
  sessions_done_.wait(lock, [&] { return open_conns_.empty(); });
  return {};
}

}  // namespace brenvix::derp
