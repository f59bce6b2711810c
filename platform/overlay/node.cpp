#include "platform/overlay/node.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sodium.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/derp/client.h"
#include "platform/net/socket_conn.h"
#include "platform/overlay/knobs.h"
#include "platform/overlay/wire.h"
#include "platform/sync/worker_threads.h"

namespace brenvix::overlay {
namespace {

using StreamKey = std::pair<NodePublic, std::uint32_t>;

}  // namespace

// One stream, as both its reader and the node's receive loop see it.
struct Stream {
  NodePublic peer;
  std::uint32_t id = 0;
  KeyBytes key{};

  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  std::uint32_t next_seq = 0;              // next data segment expected
  std::optional<std::uint32_t> fin_at;     // segments the peer sent in all
  std::optional<std::string> reset;        // why the stream ended early
  bool accepted = false;                   // dialer: the peer answered
  bool closed = false;                     // closed locally
  TimePoint deadline = TimePoint::max();

  std::mutex send_mu;  // segments leave in order
  std::uint32_t sent = 0;
};

struct Node::Impl : std::enable_shared_from_this<Node::Impl> {
  NodeOptions opts;
  NodePublic pub;
  std::string url;
  std::shared_ptr<derp::Client> client;

  std::mutex mu;
  std::condition_variable cv;  // connected, handlers done, closing
  bool connected = false;
  bool closing = false;
  std::map<StreamKey, std::shared_ptr<Stream>> streams;
  std::map<NodePublic, KeyBytes> pair_keys;
  std::size_t handlers = 0;
  std::thread recv_thread;
  sync::WorkerThreads handler_threads;  // joined by ~Node

  void Logf(std::string_view s) const {
    if (opts.logf) opts.logf(s);
  }

  std::optional<KeyBytes> KeyFor(const NodePublic& peer) {
    std::lock_guard lock(mu);
    if (auto it = pair_keys.find(peer); it != pair_keys.end()) return it->second;
    auto k = PairKey(opts.key, peer, opts.psk);
    if (k && pair_keys.size() < 4096) pair_keys.emplace(peer, *k);
    return k;
  }

  Status SendMsg(const NodePublic& peer, const KeyBytes& key, const Message& m) {
    return client->Send(peer, SealMessage(m, key));
  }

  void SendRst(const NodePublic& peer, const KeyBytes& key, std::uint32_t id,
               std::string_view why) {
    (void)SendMsg(peer, key, {MsgType::kRst, id, 0, std::string(why)});
  }

  void EndStream(const std::shared_ptr<Stream>& s, std::string why) {
    {
      std::lock_guard lock(s->mu);
      if (!s->reset) s->reset = std::move(why);
    }
    s->cv.notify_all();
    std::lock_guard lock(mu);
    if (auto it = streams.find({s->peer, s->id}); it != streams.end() && it->second == s)
      streams.erase(it);
  }

  void RecvLoop() {
    auto backoff = std::chrono::milliseconds(100);
    for (;;) {
      if (auto st = client->Connect(); st) {
        backoff = std::chrono::milliseconds(100);
        {
          std::lock_guard lock(mu);
          if (closing) return;
          connected = true;
        }
        Logf(fmt::format("connected to relay {}", url));
        cv.notify_all();
        Status lost = ReceiveUntilLost();
        std::lock_guard lock(mu);
        connected = false;
        if (closing) return;
        Logf(fmt::format("relay connection lost: {}", lost.error().Message()));
      } else {
        Logf(fmt::format("relay connection failed: {}", st.error().Message()));
      }
      ResetAll("overlay: relay connection lost");
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, backoff, [&] { return closing; })) return;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

  Status ReceiveUntilLost() {
    for (;;) {
      auto m = client->Recv();
      if (!m) return Fail(m.error());
      if (auto* p = std::get_if<derp::ReceivedPacket>(&*m)) Handle(p->source, p->data);
    }
  }

  void ResetAll(const std::string& why) {
    std::vector<std::shared_ptr<Stream>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [k, s] : streams) all.push_back(s);
    }
    for (auto& s : all) EndStream(s, why);
  }

  void Handle(const NodePublic& peer, std::string_view packet) {
    auto key = KeyFor(peer);
    if (!key) return;
    auto m = OpenMessage(packet, *key);
    if (!m) return;  // not for us, or forged: dropped without an answer
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lock(mu);
      if (auto it = streams.find({peer, m->stream}); it != streams.end()) s = it->second;
    }
    if (m->type == MsgType::kSyn) {
      if (!s) Accept(peer, *key, *m);
      return;
    }
    if (!s) {
      if (m->type != MsgType::kRst) SendRst(peer, *key, m->stream, "no such stream");
      return;
    }
    switch (m->type) {
      case MsgType::kSynAck: {
        std::lock_guard lock(s->mu);
        s->accepted = true;
        break;
      }
      case MsgType::kData: {
        bool overflow = false, gap = false;
        {
          std::lock_guard lock(s->mu);
          if (m->seq < s->next_seq) return;  // a repeat
          gap = m->seq > s->next_seq;
          overflow = s->buf.size() + m->body.size() > kMaxStreamBuffer;
          if (!gap && !overflow) {
            s->buf += m->body;
            ++s->next_seq;
          }
        }
        if (gap || overflow) {
          const char* why = gap ? "overlay: stream lost a segment" : "overlay: stream buffer full";
          SendRst(peer, *key, m->stream, why);
          EndStream(s, why);
          return;
        }
        break;
      }
      case MsgType::kFin: {
        std::lock_guard lock(s->mu);
        s->fin_at = m->seq;
        break;
      }
      case MsgType::kRst:
        EndStream(s, m->body.empty() || m->body.size() > 200 ? "overlay: stream reset by peer"
                                                             : "overlay: peer: " + m->body);
        return;
      default:
        return;
    }
    s->cv.notify_all();
  }

  void Accept(const NodePublic& peer, const KeyBytes& key, const Message& syn) {
    if (syn.body.size() != 2) return;
    const std::uint16_t port = static_cast<std::uint16_t>(
        static_cast<unsigned char>(syn.body[0]) << 8 | static_cast<unsigned char>(syn.body[1]));
    TCPHandler handler = opts.tcp ? opts.tcp(port) : TCPHandler{};
    if (!handler) {
      SendRst(peer, key, syn.stream, "connection refused");
      return;
    }
    auto s = std::make_shared<Stream>();
    s->peer = peer;
    s->id = syn.stream;
    s->key = key;
    s->accepted = true;
    {
      std::lock_guard lock(mu);
      std::size_t of_peer = 0;
      for (const auto& [k, v] : streams) of_peer += k.first == peer;
      if (closing || streams.size() >= kMaxStreams || of_peer >= kMaxStreamsPerPeer) {
        SendRst(peer, key, syn.stream, "too many streams");
        return;
      }
      streams.emplace(StreamKey{peer, syn.stream}, s);
      ++handlers;
    }
    std::string endpoints;
    for (const auto& e : Endpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    (void)SendMsg(peer, key, {MsgType::kSynAck, syn.stream, 0, endpoints});
    handler_threads.Spawn([self = shared_from_this(), s, handler = std::move(handler)] {
      auto conn = self->MakeConn(s);
      try {
        handler(*conn);
      } catch (const std::exception& e) {
        self->Logf(fmt::format("stream handler failed: {}", e.what()));
      } catch (...) {
        self->Logf("stream handler failed");
      }
      conn->Close();
      {
        std::lock_guard lock(self->mu);
        --self->handlers;
      }
      self->cv.notify_all();
    });
  }

  std::unique_ptr<net::Conn> MakeConn(std::shared_ptr<Stream> s);
};

namespace {

class StreamConn : public net::Conn {
 public:
  StreamConn(std::shared_ptr<Node::Impl> node, std::shared_ptr<Stream> s)
      : node_(std::move(node)), s_(std::move(s)) {}
  ~StreamConn() override { Close(); }

  Result<std::size_t> Read(std::span<char> out) override {
    if (out.empty()) return 0;
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (!s_->buf.empty()) {
        const std::size_t n = std::min(out.size(), s_->buf.size());
        std::copy_n(s_->buf.data(), n, out.data());
        s_->buf.erase(0, n);
        return n;
      }
      if (s_->closed) return Failf("overlay: use of closed stream");
      if (s_->fin_at && s_->next_seq >= *s_->fin_at) return Fail(net::ErrEOF());
      if (s_->reset) return Fail(Error(*s_->reset));
      if (SystemClock().Now() >= s_->deadline) return Fail(net::ErrDeadlineExceeded());
      // Deadlines may move while we wait: look again at least once a second.
      const auto wake = std::min(s_->deadline, SystemClock().Now() + std::chrono::seconds(1));
      s_->cv.wait_until(lock, wake);
    }
  }

  Status Write(std::string_view data) override {
    std::lock_guard send(s_->send_mu);
    while (!data.empty()) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->closed) return Failf("overlay: use of closed stream");
        if (s_->reset) return Fail(Error(*s_->reset));
        if (SystemClock().Now() >= s_->deadline) return Fail(net::ErrDeadlineExceeded());
      }
      const std::string_view seg = data.substr(0, kSegmentSize);
      if (auto st = node_->SendMsg(s_->peer, s_->key,
                                   {MsgType::kData, s_->id, s_->sent, std::string(seg)});
          !st)
        return st;
      ++s_->sent;
      data.remove_prefix(seg.size());
    }
    return {};
  }

  Status SetDeadline(TimePoint t) override {
    {
      std::lock_guard lock(s_->mu);
      s_->deadline = t;
    }
    s_->cv.notify_all();
    return {};
  }

  void Close() override {
    bool send_fin;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      send_fin = !s_->reset;
    }
    s_->cv.notify_all();
    if (send_fin) {
      std::lock_guard send(s_->send_mu);
      (void)node_->SendMsg(s_->peer, s_->key, {MsgType::kFin, s_->id, s_->sent, ""});
    }
    std::lock_guard lock(node_->mu);
    if (auto it = node_->streams.find({s_->peer, s_->id}); it != node_->streams.end() &&
                                                            it->second == s_)
      node_->streams.erase(it);
  }

 private:
  std::shared_ptr<Node::Impl> node_;
  std::shared_ptr<Stream> s_;
};

}  // namespace

std::unique_ptr<net::Conn> Node::Impl::MakeConn(std::shared_ptr<Stream> s) {
  return std::make_unique<StreamConn>(shared_from_this(), std::move(s));
}

Result<std::unique_ptr<Node>> Node::Start(NodeOptions options) {
  if (options.key.IsZero()) return Failf("overlay: node key is required");
  if (options.region.Nodes.empty()) return Failf("overlay: the relay region has no relay");
  const RelayNode& r = options.region.Nodes.front();
  const int port = r.DERPPort == 0 ? 443 : r.DERPPort;
  const bool plain = KnobBool(kKnobUseDERPHTTP);
  const std::string host =
      r.HostName.find(':') != std::string::npos ? "[" + r.HostName + "]" : r.HostName;
  const std::string url = fmt::format("{}://{}:{}/derp", plain ? "http" : "https", host, port);
  auto impl = std::make_shared<Impl>();
  derp::ClientOptions copts;
  copts.insecure_skip_verify = r.InsecureForTests;
  copts.ca_file = options.relay_ca_file;
  copts.dial_timeout = options.dial_timeout;
  auto client = derp::Client::NewClient(
      options.key, url, [weak = std::weak_ptr<Impl>(impl)](std::string_view s) {
        if (auto self = weak.lock()) self->Logf(s);
      },
      nullptr, copts);
  if (!client) return Fail(client.error());
  impl->opts = std::move(options);
  impl->pub = impl->opts.key.Public();
  impl->url = url;
  impl->client = *client;
  impl->recv_thread = std::thread([impl] { impl->RecvLoop(); });
  return std::unique_ptr<Node>(new Node(impl));
}

Node::~Node() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->handlers == 0; });
  lock.unlock();
  impl_->handler_threads.JoinAll();
}

NodePublic Node::PublicKey() const { return impl_->pub; }
std::string Node::RelayURL() const { return impl_->url; }

Status Node::WaitConnected(Duration timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->connected || impl_->closing; }) ||
      !impl_->connected)
    return Failf("overlay: not connected to the relay");
  return {};
}

Result<std::unique_ptr<net::Conn>> Node::Dial(const NodePublic& peer, std::uint16_t port,
                                              Duration timeout) {
  auto key = impl_->KeyFor(peer);
  if (!key) return Failf("overlay: invalid peer key");
  auto s = std::make_shared<Stream>();
  s->peer = peer;
  s->key = *key;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return Failf("overlay: node closed");
    do {
      randombytes_buf(&s->id, sizeof s->id);
    } while (impl_->streams.contains({peer, s->id}));
    impl_->streams.emplace(StreamKey{peer, s->id}, s);
  }
  const std::string body{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  if (auto st = impl_->SendMsg(peer, *key, {MsgType::kSyn, s->id, 0, body}); !st) {
    impl_->EndStream(s, "overlay: dial failed");
    return Fail(Error::Wrap("overlay: dial", st.error()));
  }
  std::unique_lock lock(s->mu);
  if (!s->cv.wait_for(lock, timeout, [&] { return s->accepted || s->reset.has_value(); })) {
    lock.unlock();
    impl_->SendRst(peer, *key, s->id, "dial timed out");
    impl_->EndStream(s, "overlay: dial timed out");
    return Failf("overlay: dial {} port {}: timed out", peer.String(), port);
  }
  if (!s->accepted) {
    const std::string why = *s->reset;
    return Failf("overlay: dial {} port {}: {}", peer.String(), port, why);
  }
  lock.unlock();
  return impl_->MakeConn(s);
}

Status Node::WaitForConns(Duration timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->handlers == 0; }))
    return Failf("overlay: timed out waiting for connections to end");
  return {};
}

void Node::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return;
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  impl_->ResetAll("overlay: node closed");
  (void)impl_->client->Close();
  if (impl_->recv_thread.joinable()) impl_->recv_thread.join();
}

std::vector<std::string> Node::Endpoints() {
  std::vector<std::string> out;
  if (KnobBool(kKnobOmitLocalAddrs)) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace brenvix::overlay
