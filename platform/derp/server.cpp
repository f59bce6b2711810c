#include "platform/derp/server.h"

#include <fmt/format.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/json_writer.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::derp {
namespace {

constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);
constexpr Duration kVerifyTimeout = std::chrono::seconds(5);
constexpr std::size_t kVerifyBodyLimit = 4096;

}  // namespace

// One connected client. Its reader runs on the session's own thread; frames
// for it go through a bounded queue to a writer thread, so that a slow or
// dead client holds up nobody but itself.
struct Server::Session {
  NodePublic key;
  std::shared_ptr<net::Conn> conn;
  std::string remote_ip;
  bool can_mesh = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, bool>> queue;  // frame, is a packet
  std::size_t packets = 0;
  bool stopping = false;
  std::thread writer;

  // Queues one frame. Packets beyond the queue depth are dropped, as
  // datagrams may be; a client that lets control frames pile up is cut off.
  void Send(FrameType type, std::string_view payload) {
    const bool is_packet = type == FrameType::kRecvPacket;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      if (is_packet) {
        if (packets >= kPerClientSendQueueDepth) return;
        ++packets;
      } else if (queue.size() >= kPerClientControlQueueDepth) {
        stopping = true;
        conn->Close();
        cv.notify_all();
        return;
      }
      queue.emplace_back(EncodeFrame(type, payload), is_packet);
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
    for (;;) {
      std::string frame;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        frame = std::move(queue.front().first);
        if (queue.front().second) --packets;
        queue.pop_front();
      }
      std::weak_ptr<net::Conn> weak = conn;
      auto watchdog = SystemClock().AfterFunc(kClientWriteTimeout, [weak] {
        if (auto c = weak.lock()) c->Close();
      });
      const Status st = conn->Write(frame);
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
  w.EndObject();
  return std::move(w).str();
}

Result<ClientInfo> DecodeClientInfo(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return Failf("client info: not an object");
    ClientInfo info;
    if (auto it = j.find("version"); it != j.end() && it->is_number_integer())
      info.version = it->get<int>();
    if (auto it = j.find("meshKey"); it != j.end() && it->is_string())
      info.mesh_key = it->get<std::string>();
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
  if (v.empty()) forwarders_.erase(it);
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
                                                           const std::string& remote_ip) {
  std::string hello(kMagic);
  hello.append(public_.Raw());
  if (auto st = conn.Write(EncodeFrame(FrameType::kServerKey, hello)); !st) return Fail(st.error());
  auto f = reader.Next(kKeyLen + 4096);
  if (!f) return Fail(f.error());
  if (f->type != FrameType::kClientInfo || f->payload.size() < kKeyLen)
    return Failf("expected client info frame");
  auto client_key = NodePublic::FromRaw(std::string_view(f->payload).substr(0, kKeyLen));
  if (!client_key) return Fail(client_key.error());
  auto plain = OpenBox(std::string_view(f->payload).substr(kKeyLen), *client_key, private_);
  if (!plain) return Fail(Error::Wrap("client info", plain.error()));
  auto info = DecodeClientInfo(*plain);
  if (!info) return Fail(info.error());

  auto s = std::make_shared<Session>();
  s->key = *client_key;
  s->remote_ip = remote_ip;
  if (has_mesh_key_ && !info->mesh_key.empty()) {
    KeyBytes given;
    s->can_mesh = DecodeHex32(info->mesh_key, given) &&
                  sodium_memcmp(given.data(), mesh_key_.data(), given.size()) == 0;
  }
  if (!s->can_mesh) {
    if (auto st = Admit(s->key, remote_ip); !st) return Fail(st.error());
  }
  json::Writer w;
  w.BeginObject().Key("version").Int(kProtocolVersion).EndObject();
  auto sealed = SealBox(w.str(), s->key, private_);
  if (!sealed) return Fail(sealed.error());
  // Queued, not written: the writer starts only once the client is
  // registered, so a client never hears it is connected while packets sent
  // to it would still be dropped as for an unknown peer.
  s->Send(FrameType::kServerInfo, *sealed);
  return s;
}

void Server::Register(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> replaced;
  std::vector<std::shared_ptr<Session>> watchers;
  {
    std::lock_guard lock(mu_);
    auto& slot = clients_[s->key];
    replaced = std::move(slot);
    slot = s;
    watchers.assign(watchers_.begin(), watchers_.end());
  }
  // A key connects once: the newer connection wins.
  if (replaced) replaced->conn->Close();
  for (const auto& w : watchers) {
    if (w != s) w->Send(FrameType::kPeerPresent, s->key.Raw());
  }
}

void Server::Unregister(const std::shared_ptr<Session>& s) {
  bool was_current = false;
  std::vector<std::shared_ptr<Session>> watchers;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(s->key);
    if (it != clients_.end() && it->second == s) {
      clients_.erase(it);
      was_current = true;
    }
    watchers_.erase(s);
    watchers.assign(watchers_.begin(), watchers_.end());
  }
  if (!was_current) return;
  for (const auto& w : watchers) w->Send(FrameType::kPeerGone, s->key.Raw());
}

void Server::AddWatcher(const std::shared_ptr<Session>& s) {
  std::vector<NodePublic> present;
  {
    std::lock_guard lock(mu_);
    if (!watchers_.insert(s).second) return;
    for (const auto& [k, c] : clients_) {
      if (c != s) present.push_back(k);
    }
  }
  for (const auto& k : present) s->Send(FrameType::kPeerPresent, k.Raw());
}

void Server::Deliver(const NodePublic& src, const NodePublic& dst, std::string_view packet,
                     bool may_forward) {
  std::shared_ptr<Session> local;
  std::shared_ptr<PacketForwarder> fwd;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(dst); it != clients_.end()) {
      local = it->second;
    } else if (auto f = forwarders_.find(dst); may_forward && f != forwarders_.end()) {
      fwd = f->second.back();
    }
  }
  if (local) {
    std::string payload(src.Raw());
    payload.append(packet);
    local->Send(FrameType::kRecvPacket, payload);
  } else if (fwd) {
    (void)fwd->ForwardPacket(src, dst, packet);
  }
  // Packets for unknown keys are dropped, as datagrams may be.
}

void Server::Accept(std::unique_ptr<net::Conn> owned, std::string remote_ip) {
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
  auto session = Handshake(*conn, reader, remote_ip);
  guard->Stop();
  if (!session) {
    Logf_(fmt::format("derp: client {} refused: {}", remote_ip, session.error().Message()));
    forget();
    return;
  }
  std::shared_ptr<Session> s = *session;
  s->conn = conn;
  Register(s);
  s->StartWriter();
  Serve(s, reader);
  Unregister(s);
  s->StopWriter();
  forget();
}

void Server::Serve(const std::shared_ptr<Session>& s, FrameReader& reader) {
  for (;;) {
    auto f = reader.Next();
    if (!f) return;
    const std::string_view p = f->payload;
    switch (f->type) {
      case FrameType::kSendPacket: {
        if (p.size() < kKeyLen || p.size() - kKeyLen > kMaxPacketSize) break;
        auto dst = NodePublic::FromRaw(p.substr(0, kKeyLen));
        Deliver(s->key, *dst, p.substr(kKeyLen), /*may_forward=*/true);
        break;
      }
      case FrameType::kForwardPacket: {
        // Only mesh peers may speak for other clients, and only to local ones.
        if (!s->can_mesh || p.size() < 2 * kKeyLen || p.size() - 2 * kKeyLen > kMaxPacketSize)
          break;
        auto src = NodePublic::FromRaw(p.substr(0, kKeyLen));
        auto dst = NodePublic::FromRaw(p.substr(kKeyLen, kKeyLen));
        Deliver(*src, *dst, p.substr(2 * kKeyLen), /*may_forward=*/false);
        break;
      }
      case FrameType::kWatchConns:
        if (s->can_mesh) AddWatcher(s);
        break;
      case FrameType::kPing:
        if (p.size() == 8) s->Send(FrameType::kPong, p);
        break;
      default:
        break;  // keep-alives and unknown frames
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
