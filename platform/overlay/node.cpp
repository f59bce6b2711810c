/*
 * Joins a relay client, a WireGuard device and an lwIP interface into one node. A receive thread
 * posts datagrams from the relay to the stack thread, where the device decrypts them and the inner
 * packets that pass a filter enter lwIP. What lwIP sends goes through the device into a queue that
 * a sender thread empties to the relay. The device, interface, listeners and streams belong to the
 * stack thread, while mu guards the connection state and the count of running handlers. Closing
 * tears down the stack side first, then ends the receive thread and then the sender.
 */
#include "platform/overlay/node.h"

extern "C" {
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
}

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/derp/client.h"
#include "platform/overlay/knobs.h"
#include "platform/overlay/netstack.h"
#include "platform/overlay/stream.h"
#include "platform/sync/worker_threads.h"

namespace brenvix::overlay {
namespace {

// Bytes pass through uint8_t because a plain char may be signed and would smear its sign bits over
// the result. The bytes 100, 64, 0, 1 give 0x64400001. Four bytes must follow from `at` on;
// nothing is checked here.
std::uint32_t BE32(std::string_view p, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(p[at + i]);
  return v;
}
std::uint16_t BE16(std::string_view p, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[at]) << 8 |
                                    static_cast<std::uint8_t>(p[at + 1]));
}

ip_addr_t Addr(std::uint32_t host_order) {
  ip_addr_t a;
  IP_ADDR4(&a, host_order >> 24, (host_order >> 16) & 0xff, (host_order >> 8) & 0xff,
           host_order & 0xff);
  return a;
}

bool IsHandshake(std::string_view d) { return !d.empty() && (d[0] == 1 || d[0] == 2); }

}  // namespace

std::string OverlayAddressOf(const NodePublic& key) {
  return wg::FormatIPv4(wg::OverlayIPv4(key.bytes()));
}

// Held by shared_ptr, since the threads and posted tasks keep references of their own. lwIP is
// given raw pointers to it and to nif, so CloseOnStack has to withdraw those before it goes.
struct Node::Impl : std::enable_shared_from_this<Node::Impl> {
  NodeOptions opts;
  NodePublic pub;
  std::uint32_t ip = 0;
  std::string url;
  std::shared_ptr<derp::Client> client;
  std::shared_ptr<NetStack> stack;

  // Stack thread only.
  std::unique_ptr<wg::Device> device;
  netif nif{};
  bool nif_up = false;
  struct Listener {
    tcp_pcb* pcb = nullptr;
    TCPHandler handler;
  };
  std::map<std::uint16_t, Listener> listeners;
  std::map<Stream*, std::shared_ptr<Stream>> streams;
  std::uint64_t not_served = 0;
  std::uint64_t streams_refused = 0;

  std::atomic<std::size_t> queued_handshakes{0};
  std::atomic<std::size_t> queued_bytes{0};
  std::atomic<std::uint64_t> queue_full{0};
  wg::DeviceStats last_stats;  // what the device counted when it closed

  std::mutex send_mu;
  std::condition_variable send_cv;
  std::deque<std::pair<NodePublic, std::string>> sendq;
  std::size_t sendq_bytes = 0;
  bool send_stop = false;
  std::thread sender;

  std::mutex mu;
  std::condition_variable cv;  // connected, handlers done, closing
  bool connected = false;
  bool closing = false;
  std::size_t handlers = 0;
  std::thread recv_thread;
  sync::WorkerThreads handler_threads;  // joined by ~Node

  void Logf(std::string_view s) const {
    if (opts.logf) opts.logf(s);
  }

  // Relay side.

  void RecvLoop() {
    // Failed tries wait 100, 200, 400, 800, 1600, 3200 and then 5000 ms; a connection that comes
    // up resets this to 100.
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
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, backoff, [&] { return closing; })) return;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

  // Returns only with an error, so the caller may read lost.error() without a check. Messages
  // other than packets are skipped.
  Status ReceiveUntilLost() {
    for (;;) {
      auto m = client->Recv();
      if (!m) return Fail(m.error());
      if (auto* p = std::get_if<derp::ReceivedPacket>(&*m)) Enqueue(p->source, std::move(p->data));
    }
  }

  void Enqueue(const NodePublic& from, std::string data) {
    const bool hs = IsHandshake(data);
    const std::size_t size = data.size();
    // Only the receive thread adds to these counts, so checking first and adding afterwards cannot
    // overshoot the bounds.
    if ((hs && queued_handshakes.load() >= kMaxQueuedHandshakes) ||
        queued_bytes.load() + size > kMaxQueuedBytes) {
      ++queue_full;
      return;
    }
    queued_bytes += size;
    if (hs) ++queued_handshakes;
    stack->Post([self = shared_from_this(), from, data = std::move(data), hs, size] {
      // Lowered before the device check, so a datagram that arrives after closing still gives back
      // its share.
      self->queued_bytes -= size;
      if (hs) --self->queued_handshakes;
      if (!self->device) return;
      self->device->SetHandshakeBacklog(self->queued_handshakes.load());
      wg::Effects e;
      self->device->Receive(from, data, e);
      self->Apply(e);
    });
  }

  void SendLoop() {
    std::unique_lock lock(send_mu);
    for (;;) {
      send_cv.wait(lock, [&] { return send_stop || !sendq.empty(); });
      if (send_stop) return;
      auto [to, msg] = std::move(sendq.front());
      sendq.pop_front();
      sendq_bytes -= msg.size();
      // The stack thread takes send_mu in Apply, so it must not be held across a send to the
      // relay.
      lock.unlock();
      (void)client->Send(to, msg);  // a lost datagram is the tunnel's to repair
      lock.lock();
    }
  }

  // Stack thread.

  void Apply(wg::Effects& e) {
    if (!e.send.empty()) {
      {
        std::lock_guard lock(send_mu);
        for (auto& [to, msg] : e.send) {
          if (sendq_bytes + msg.size() > kMaxQueuedBytes) {
            ++queue_full;
            continue;
          }
          sendq_bytes += msg.size();
          sendq.emplace_back(to, std::move(msg));
        }
      }
      send_cv.notify_one();
    }
    for (auto& packet : e.deliver) Deliver(packet);
    ArmTimer();
  }

  static void OnTimer(void* arg) {
    auto* self = static_cast<Impl*>(arg);
    if (!self->device) return;
    wg::Effects e;
    self->device->Tick(e);
    self->Apply(e);
  }

  void ArmTimer() {
    sys_untimeout(&Impl::OnTimer, this);
    if (!device) return;
    const TimePoint next = device->NextTimer();
    if (next == TimePoint::max()) return;
    // Rounded up so that the timer does not fire early: 1.2 ms becomes 2 ms. A time already past
    // becomes 0, and one beyond an hour fires after an hour, when Tick runs and the timer is set
    // anew.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - SystemClock().Now());
    const auto ms = std::clamp<std::int64_t>(wait.count(), 0, 3'600'000);
    sys_timeout(static_cast<u32_t>(ms), &Impl::OnTimer, this);
  }

  // lwIP's send hook for this interface. The packet is copied because lwIP keeps its pbuf, which
  // may be a chain. The next-hop argument goes unused, as the device gets the whole packet. After
  // closing, packets are dropped with ERR_OK.
  static err_t Output(netif* n, pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<Impl*>(n->state);
    if (!self->device) return ERR_OK;
    std::string packet(p->tot_len, '\0');
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    wg::Effects e;
    self->device->Send(std::move(packet), e);
    self->Apply(e);
    return ERR_OK;
  }

  static err_t InitNetif(netif* n) {
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->mtu = wg::kMTU;
    n->output = &Impl::Output;
    n->flags = 0;
    return ERR_OK;
  }

  // Compares the interface too, since the pcb lists are shared by every node in the process.
  // TIME_WAIT entries count, so a peer's late segments still reach the stack. lwIP stores
  // addresses in network order, hence the conversion of src.
  bool HasConnection(std::uint32_t src, std::uint16_t sport, std::uint16_t dport) const {
    const std::uint8_t idx = netif_get_index(&nif);
    const u32_t remote = lwip_htonl(src);
    for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
      for (tcp_pcb* pcb = list; pcb; pcb = pcb->next) {
        if (pcb->netif_idx == idx && pcb->local_port == dport && pcb->remote_port == sport &&
            ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip)) == remote)
          return true;
      }
    }
    return false;
  }

  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<Impl*>(arg);
    if (err != ERR_OK || !pcb) return ERR_VAL;
    return self->Accept(pcb);
  }

  // Opens a listener at the first SYN for a port the hook serves; later ones find it in the map.
  // The bound and the hook are consulted just for new ports.
  bool Listening(std::uint16_t port) {
    if (listeners.contains(port)) return true;
    if (listeners.size() >= kMaxListeners || !opts.tcp) return false;
    TCPHandler handler = opts.tcp(port);
    if (!handler) return false;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return false;
    // Ties the socket to this node's interface. Its netmask covers a single address, so lwIP would
    // not match a peer's address to it.
    tcp_bind_netif(pcb, &nif);
    const ip_addr_t own = Addr(ip);
    tcp_pcb* lpcb = nullptr;
    // On success tcp_listen_with_backlog frees pcb and returns a smaller one; on failure pcb is
    // still ours to close.
    if (tcp_bind(pcb, &own, port) != ERR_OK || !(lpcb = tcp_listen_with_backlog(pcb, 16))) {
      tcp_close(pcb);
      return false;
    }
    tcp_arg(lpcb, this);
    tcp_accept(lpcb, &Impl::OnAccept);
    listeners[port] = {lpcb, std::move(handler)};
    return true;
  }

  // Only what a connection or a served port takes reaches the stack, so it
  // never answers for a port, or routes anything anywhere.
  bool Admit(std::string_view p) {
    // Header length in 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The packet has to hold a full
    // IPv4 header, whose fields are read here without a size check.
    const std::size_t ihl = (static_cast<std::uint8_t>(p[0]) & 0x0f) * 4u;
    // Matches the more-fragments bit or a nonzero offset; don't-fragment (0x40) is left out of the
    // mask and passes.
    const bool fragment = (static_cast<std::uint8_t>(p[6]) & 0x3f) != 0 || p[7] != 0;
    if (fragment) return false;
    const std::uint8_t proto = static_cast<std::uint8_t>(p[9]);
    if (proto == 1) return p.size() >= ihl + 8 && p[ihl] == 8;  // echo request
    if (proto != 6 || p.size() < ihl + 20) return false;
    const std::uint16_t sport = BE16(p, ihl), dport = BE16(p, ihl + 2);
    const std::uint8_t flags = static_cast<std::uint8_t>(p[ihl + 13]);
    // Comes before the flag test, so a dialled connection gets its SYN-ACK.
    if (HasConnection(BE32(p, 12), sport, dport)) return true;
    return (flags & 0x12) == 0x02 && Listening(dport);  // SYN without ACK
  }

  void Deliver(const std::string& packet) {
    if (!nif_up || !Admit(packet)) {
      ++not_served;
      return;
    }
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    // On ERR_OK the stack owns p; otherwise it stays with us.
    if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
  }

  std::size_t StreamsFrom(std::uint32_t remote) const {
    std::size_t n = 0;
    for (const auto& [raw, s] : streams) {
      if (s->pcb() && ip4_addr_get_u32(ip_2_ip4(&s->pcb()->remote_ip)) == remote) ++n;
    }
    return n;
  }

  std::shared_ptr<Stream> Track(tcp_pcb* pcb) {
    // Holds the node weakly, since streams holds the stream and a strong reference would form a
    // cycle.
    auto s = Stream::Attach(stack, pcb, [weak = weak_from_this()](Stream* gone) {
      if (auto self = weak.lock()) self->streams.erase(gone);
    });
    streams[s.get()] = s;
    return s;
  }

  // Runs on the stack thread from lwIP's accept callback. closing is checked and handlers raised
  // under one lock, so ~Node, which closes first, cannot see a count of zero and then have a
  // handler start.
  err_t Accept(tcp_pcb* pcb) {
    auto l = listeners.find(pcb->local_port);
    {
      std::lock_guard lock(mu);
      if (closing || l == listeners.end() || streams.size() >= kMaxStreams ||
          StreamsFrom(ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip))) >= kMaxStreamsPerPeer) {
        ++streams_refused;
        // lwIP requires ERR_ABRT from a callback that has aborted its pcb.
        tcp_abort(pcb);
        return ERR_ABRT;
      }
      ++handlers;
    }
    auto s = Track(pcb);
    std::shared_ptr<net::Conn> conn = s->MakeConn();
    handler_threads.Spawn([self = shared_from_this(), conn, handler = l->second.handler]() mutable {
      try {
        handler(*conn);
      } catch (const std::exception& e) {
        self->Logf(fmt::format("stream handler failed: {}", e.what()));
      } catch (...) {
        self->Logf("stream handler failed");
      }
      // The stream is closed and released before the count falls, so a waiter that sees zero
      // handlers finds their closes already requested.
      conn->Close();
      conn.reset();
      {
        std::lock_guard lock(self->mu);
        --self->handlers;
      }
      self->cv.notify_all();
    });
    return ERR_OK;
  }

  void CloseOnStack() {
    for (auto& [port, l] : listeners) tcp_close(l.pcb);
    listeners.clear();
    // Abort may erase its entry through the callback in Track, so the loop walks a copy, which
    // also keeps the streams alive.
    auto all = streams;
    for (auto& [raw, s] : all) s->Abort("overlay: node closed");
    streams.clear();
    sys_untimeout(&Impl::OnTimer, this);
    if (nif_up) {
      netif_set_down(&nif);
      netif_remove(&nif);
      nif_up = false;
    }
    // Kept so that Stats can still answer after closing.
    if (device) last_stats = device->stats();
    device.reset();
  }
};

Result<std::unique_ptr<Node>> Node::Start(NodeOptions options) {
  if (options.key.IsZero()) return Failf("overlay: node key is required");
  if (options.region.Nodes.empty()) return Failf("overlay: the relay region has no relay");
  const RelayNode& r = options.region.Nodes.front();
  const int port = r.DERPPort == 0 ? 443 : r.DERPPort;
  const bool plain = KnobBool(kKnobUseDERPHTTP);
  // An IPv6 literal needs brackets before the port: ::1 with port 443 becomes [::1]:443.
  const std::string host =
      r.HostName.find(':') != std::string::npos ? "[" + r.HostName + "]" : r.HostName;
  const std::string url = fmt::format("{}://{}:{}/derp", plain ? "http" : "https", host, port);
  auto impl = std::make_shared<Impl>();
  derp::ClientOptions copts;
  copts.insecure_skip_verify = r.InsecureForTests;
  copts.ca_file = options.relay_ca_file;
  copts.dial_timeout = options.dial_timeout;
  auto client = derp::Client::NewClient(
      options.key, url,
      [weak = std::weak_ptr<Impl>(impl)](std::string_view s) {
        if (auto self = weak.lock()) self->Logf(s);
      },
      nullptr, copts);
  if (!client) return Fail(client.error());
  // r refers into options, so it is not used past this move.
  impl->opts = std::move(options);
  impl->pub = impl->opts.key.Public();
  impl->ip = wg::OverlayIPv4(impl->pub.bytes());
  impl->url = url;
  impl->client = *client;
  impl->stack = NetStack::Acquire();
  bool up = false;
  impl->stack->Run([&] {
    wg::DeviceOptions d;
    d.private_key = impl->opts.key.bytes();
    d.psk = impl->opts.psk.bytes();
    d.own_ipv4 = impl->ip;
    d.max_peers = impl->opts.max_peers;
    d.logf = [raw = impl.get()](std::string_view s) { raw->Logf(s); };
    impl->device = std::make_unique<wg::Device>(std::move(d), SystemClock());
    const ip_addr_t a = Addr(impl->ip);
    ip4_addr_t mask, gw;
    ip4_addr_set_u32(&mask, 0xffffffffu);
    ip4_addr_set_zero(&gw);
    if (!netif_add(&impl->nif, ip_2_ip4(&a), &mask, &gw, impl.get(), &Impl::InitNetif, ip_input))
      return;
    netif_set_up(&impl->nif);
    netif_set_link_up(&impl->nif);
    impl->nif_up = up = true;
  });
  // The threads are not running yet, so only the stack side has to be undone.
  if (!up) {
    impl->stack->Run([&] { impl->CloseOnStack(); });
    return Failf("overlay: no room for another network interface");
  }
  impl->sender = std::thread([impl] { impl->SendLoop(); });
  impl->recv_thread = std::thread([impl] { impl->RecvLoop(); });
  impl->Logf(fmt::format("overlay address {}", wg::FormatIPv4(impl->ip)));
  return std::unique_ptr<Node>(new Node(impl));
}

// Waiting for the count is not enough, as a handler's thread lowers it before it exits; JoinAll
// waits for the exit. A handler must not destroy its own node, which would wait for itself.
Node::~Node() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->handlers == 0; });
  lock.unlock();
  impl_->handler_threads.JoinAll();
  impl_->stack->Run([] {});  // what the handlers posted has run
}

NodePublic Node::PublicKey() const { return impl_->pub; }
std::string Node::OverlayAddress() const { return wg::FormatIPv4(impl_->ip); }
std::string Node::RelayURL() const { return impl_->url; }

NodeStats Node::Stats() const {
  NodeStats s;
  impl_->stack->Run([&] {
    s.tunnel = impl_->device ? impl_->device->stats() : impl_->last_stats;
    s.not_served = impl_->not_served;
    s.streams_refused = impl_->streams_refused;
  });
  s.queue_full = impl_->queue_full.load();
  return s;
}

Status Node::WaitConnected(Duration timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->connected || impl_->closing; }) ||
      !impl_->connected)
    return Failf("overlay: not connected to the relay");
  return {};
}

Result<std::unique_ptr<net::Conn>> Node::Dial(const NodePublic& peer, std::uint16_t port,
                                              Duration timeout) {
  const TimePoint deadline = SystemClock().Now() + timeout;
  std::shared_ptr<Stream> s;
  std::string refused;
  impl_->stack->Run([&] {
    Impl& n = *impl_;
    if (!n.device) {
      refused = "node closed";
      return;
    }
    if (n.streams.size() >= kMaxStreams) {
      refused = "too many streams";
      return;
    }
    const std::uint32_t peer_ip = wg::OverlayIPv4(peer.bytes());
    // The peer has to be known before tcp_connect sends its SYN, which reaches the device through
    // Output.
    n.device->AddPeer(peer.bytes(), peer, peer_ip);
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) {
      refused = "out of memory";
      return;
    }
    tcp_bind_netif(pcb, &n.nif);
    const ip_addr_t own = Addr(n.ip), remote = Addr(peer_ip);
    if (tcp_bind(pcb, &own, 0) != ERR_OK) {
      tcp_close(pcb);
      refused = "no local port";
      return;
    }
    // The connect callback takes its argument as the Stream, so the stream is attached first.
    s = n.Track(pcb);
    if (tcp_connect(pcb, &remote, port, [](void* arg, tcp_pcb*, err_t) -> err_t {
          static_cast<Stream*>(arg)->Connected();
          return ERR_OK;
        }) != ERR_OK) {
      s->Abort("overlay: connect failed");
    }
  });
  if (!s) return Failf("overlay: dial {} port {}: {}", peer.String(), port, refused);
  // Blocks the caller, not the stack thread, which has to be free to bring the connection up.
  if (auto st = s->WaitConnected(deadline); !st) {
    impl_->stack->Post([s] { s->Abort("overlay: dial timed out"); });
    return Failf("overlay: dial {} port {}: {}", peer.String(), port, st.error().Message());
  }
  return s->MakeConn();
}

// Counts accepted streams alone; dialled ones have no handler.
Status Node::WaitForConns(Duration timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->handlers == 0; }))
    return Failf("overlay: timed out waiting for connections to end");
  return {};
}

// The stack side goes first, so datagrams posted later find no device and are dropped. Closing the
// client ends a pending Recv, which lets the receive thread see closing and be joined. A second
// call returns at once, even if the first is still at work.
void Node::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return;
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  impl_->stack->Run([impl = impl_] { impl->CloseOnStack(); });
  (void)impl_->client->Close();
  if (impl_->recv_thread.joinable()) impl_->recv_thread.join();
  {
    std::lock_guard lock(impl_->send_mu);
    impl_->send_stop = true;
  }
  impl_->send_cv.notify_all();
  if (impl_->sender.joinable()) impl_->sender.join();
}

std::vector<std::string> Node::Endpoints() {
  std::vector<std::string> out;
  if (KnobBool(kKnobOmitLocalAddrs)) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface with no address, so the pointer is tested before its
    // family.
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
