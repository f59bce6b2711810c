/*
 * Keeps one relay connection, opened on demand and shared by senders, a receiver and a forwarding
 * thread. Current hands out the connection held in conn_ or has Dial build one: TCP or proxy
 * tunnel, TLS, HTTP upgrade, key handshake. A failed read or write ends in Disconnect, which
 * empties conn_ so that a later dialling call starts afresh. Forwarded packets go through their
 * own queue and cause no dial. The watch loop turns messages from Recv into add and remove calls.
 * Dial reads the mesh key, dialer and watch flag without a lock, so set them before the first
 * connection.
 */
#include "platform/derp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "platform/derp/proxy.h"
#include "platform/derp/watch_retry.h"
#include "platform/httpclient/httpclient.h"
#include "platform/net/socket_conn.h"
#include "platform/net/tls_conn.h"

namespace brenvix::derp {
namespace {
constexpr Duration kWriteTimeout = std::chrono::seconds(5);
// ForwardPacket refuses packets over 65536 bytes and adds two 32-byte keys, so a full queue holds
// at most 1024 * 65600 bytes, about 64 MiB.
constexpr std::size_t kForwardQueueDepth = 1024;
constexpr Duration kMeshRetry = std::chrono::seconds(5);
}  // namespace

// Held through shared_ptr, so a Recv or SendFrame already using it keeps it alive after Disconnect
// has taken it out of conn_. Reads and writes lock separately: a Recv blocked for the next frame
// must not hold up senders.
struct Client::Conn {
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<FrameReader> reader;
  NodePublic server_key;
  std::mutex write_mu;
  std::mutex read_mu;
};

// Splits by hand at "://", the first of "/?#", the last '@' and the port colon. With scheme
// "HTTPS" and the rest "u@h:8443/x" the result is scheme "https", host "h", port 8443 and path
// "/x".
Result<ParsedURL> ParseRelayURL(std::string_view url) {
  // Errors quote the URL without its userinfo.
  const std::string shown = httpclient::RedactUrl(url);
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Failf("parse {}: missing scheme", shown);
  ParsedURL u;
  for (char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return Failf("parse {}: invalid scheme", shown);
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(sep + 3);
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Failf("parse {}: missing ']' in host", shown);
    // For "[::1]:8443" close is 4: the host becomes "::1" and ":8443" remains for the port.
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Failf("parse {}: invalid port", shown);
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    unsigned long p = 0;
    for (char c : port_text) {
      // Not a port: a piece of a userinfo the URL's form hid ("u:pa/ss@h").
      if (c < '0' || c > '9') return Failf("parse {}: invalid port", shown);
      p = p * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so p is at most 65535 before the next multiplication and a long
      // digit string cannot overflow it.
      if (p > 65535) return Failf("parse {}: invalid port {}", shown, port_text);
    }
    u.port = static_cast<std::uint16_t>(p);
  }
  if (u.host.empty()) return Failf("parse {}: missing host", shown);
  return u;
}

Client::Client(NodePrivate key, std::string url, Logf logf, ClientOptions opts)
    : key_(std::move(key)), url_(std::move(url)), logf_(std::move(logf)), opts_(std::move(opts)) {}

// Close also joins the forwarding thread; destroying a std::thread that is still joinable would
// end the program.
Client::~Client() { (void)Close(); }

Result<std::shared_ptr<Client>> Client::NewClient(NodePrivate key, std::string url, Logf logf,
                                                  std::shared_ptr<NetworkMonitor> /*monitor*/,
                                                  ClientOptions opts) {
  auto u = ParseRelayURL(url);
  if (!u) return Fail(u.error());
  std::uint16_t port;
  if (u->port) {
    port = *u->port;
  } else if (u->scheme == "https") {
    port = 443;
  } else if (u->scheme == "http") {
    port = 80;
  } else {
    return Failf("unsupported URL scheme {} without a port", u->scheme);
  }
  // The constructor is private, which rules out make_shared. The result must be owned by a
  // shared_ptr for RunWatchConnectionLoop to get a usable weak_from_this.
  std::shared_ptr<Client> c(
      new Client(std::move(key), std::move(url), std::move(logf), std::move(opts)));
  c->scheme_ = u->scheme;
  c->host_ = u->host;
  c->port_ = port;
  return c;
}

Status Client::SetMeshKey(std::string_view hex) {
  if (auto k = ParseMeshKey(hex); !k) return Fail(k.error());
  mesh_key_hex_ = std::string(hex);
  return {};
}

namespace {

// A TCP connection to the relay, through an HTTP proxy's CONNECT tunnel
// when the proxy configuration names one.
Result<std::unique_ptr<net::SocketConn>> DialDirectOrProxied(const std::string& scheme,
                                                             const std::string& host,
                                                             std::uint16_t port,
                                                             const std::string& addr,
                                                             Duration timeout) {
  const std::optional<std::string> proxy = ProxyFor(scheme, host, port);
  if (!proxy) return net::DialTCP(host, port, timeout);
  auto hp = net::SplitHostPort(*proxy);
  if (!hp) return Fail(Error::Wrap("proxy", hp.error()));
  int proxy_port = 0;
  for (char c : hp->second) {
    // Tests the value before it grows: at most 65535 * 10 + 9 = 655359 is reached, which fits an
    // int. The last digit's result, and an empty port as 0, are caught after the loop.
    if (c < '0' || c > '9' || proxy_port > 65535) return Failf("proxy: invalid port");
    proxy_port = proxy_port * 10 + (c - '0');
  }
  if (proxy_port == 0 || proxy_port > 65535) return Failf("proxy: invalid port");
  auto conn = net::DialTCP(hp->first, static_cast<std::uint16_t>(proxy_port), timeout);
  if (!conn) return Fail(Error::Wrap("proxy", conn.error()));
  (void)(*conn)->SetDeadline(SystemClock().Now() + timeout);
  if (auto st = (*conn)->Write(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", addr)); !st)
    return Fail(Error::Wrap("proxy", st.error()));
  // Read the answer byte by byte: nothing of the tunnelled stream is taken.
  std::string head;
  char ch;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 8192) return Failf("proxy: answer header too long");
    auto n = (*conn)->Read(std::span<char>(&ch, 1));
    if (!n) return Fail(Error::Wrap("proxy", n.error()));
    head += ch;
  }
  const std::string_view status = std::string_view(head).substr(0, head.find("\r\n"));
  if (status.size() < 12 || status.substr(9, 3) != "200")
    return Failf("proxy refused CONNECT: {}", status);
  (void)(*conn)->SetDeadline(TimePoint::max());
  return conn;
}

}  // namespace

Result<std::shared_ptr<Client::Conn>> Client::Dial() {
  const std::string addr = host_.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", host_, port_)
                               : fmt::format("{}:{}", host_, port_);
  std::unique_ptr<net::Conn> raw;
  const bool tls = scheme_ != "http";
  if (dial_) {
    auto d = dial_("tcp", addr);
    if (!d) return Fail(d.error());
    raw = std::move(*d);
  } else {
    auto d = DialDirectOrProxied(scheme_, host_, port_, addr, opts_.dial_timeout);
    if (!d) return Fail(d.error());
    raw = std::move(*d);
  }
  if (tls) {
    // TLS runs over our own sockets only.
    auto* sc = dynamic_cast<net::SocketConn*>(raw.get());
    if (!sc) return Failf("dial {}: TLS needs a socket connection", addr);
    // Ownership moves from raw to tcp, which has the type TLSConn::Client takes. Release comes
    // only after the null check, so a connection of another kind is still freed by raw.
    raw.release();
    std::unique_ptr<net::SocketConn> tcp(sc);
    auto t = net::TLSConn::Client(
        std::move(tcp), {host_, opts_.insecure_skip_verify, opts_.ca_file}, opts_.dial_timeout);
    if (!t) return Fail(t.error());
    raw = std::move(*t);
  }
  // The upgrade and the relay handshake must finish within the dial limit.
  (void)raw->SetDeadline(SystemClock().Now() + opts_.dial_timeout);
  const std::string req = fmt::format(
      "GET /derp HTTP/1.1\r\nHost: {}\r\nUpgrade: {}\r\nConnection: Upgrade\r\n"
      "Derp-Version: {}\r\nUser-Agent: brenvix-derp-client\r\n\r\n",
      host_, kUpgradeToken, kProtocolVersion);
  if (auto st = raw->Write(req); !st) return Fail(st.error());
  // The answer's header, then whatever frame bytes came with it.
  std::string buf;
  char chunk[4096];
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 16384) return Failf("relay answer header too long");
    auto n = raw->Read(chunk);
    if (!n) return Fail(Error::Wrap("reading relay answer", n.error()));
    buf.append(chunk, *n);
  }
  const std::string_view status_line = std::string_view(buf).substr(0, buf.find("\r\n"));
  if (status_line.find(" 101") == std::string_view::npos)
    return Failf("relay refused upgrade: {}", status_line);
  auto c = std::make_shared<Conn>();
  c->conn = std::move(raw);
  // The relay may send its key frame together with the HTTP answer. The bytes after the blank line
  // (end + 4) seed the reader; dropping them would lose the start of the frame stream.
  c->reader = std::make_unique<FrameReader>(*c->conn, buf.substr(end + 4));
  // Longer greetings are allowed; what follows the key is for later versions.
  auto f = c->reader->Next(1024);
  if (!f) return Fail(f.error());
  if (f->type != FrameType::kServerKey || f->payload.size() < kMagic.size() + kKeyLen ||
      !f->payload.starts_with(kMagic))
    return Failf("bad server key frame");
  c->server_key = *NodePublic::FromRaw(std::string_view(f->payload).substr(kMagic.size(), kKeyLen));
  ClientInfo info;
  info.mesh_key = mesh_key_hex_;
  std::string hello(key_.Public().Raw());
  auto sealed = SealBox(EncodeClientInfo(info), c->server_key, key_);
  if (!sealed) return Fail(sealed.error());
  hello += *sealed;
  if (auto st = c->conn->Write(EncodeFrame(FrameType::kClientInfo, hello)); !st)
    return Fail(st.error());
  auto si = c->reader->Next(4096);
  if (!si) return Fail(Error::Wrap("relay closed during handshake", si.error()));
  if (si->type != FrameType::kServerInfo) return Failf("expected server info frame");
  // The content is not used, but the frame must open with both keys or the connection is given up.
  if (auto plain = OpenBox(si->payload, c->server_key, key_); !plain)
    return Fail(Error::Wrap("server info", plain.error()));
  // Sent before the connection is handed out, so no other thread can write yet and write_mu is not
  // needed; every reconnect asks again.
  if (watch_) {
    if (auto st = c->conn->Write(EncodeFrame(FrameType::kWatchConns, "")); !st)
      return Fail(st.error());
  }
  (void)c->conn->SetDeadline(TimePoint::max());
  return c;
}

Result<std::shared_ptr<Client::Conn>> Client::Current() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Failf("derp client closed");
    if (conn_) return conn_;
  }
  // mu_ is not held while dialling, so Close, Disconnect and ForwardPacket do not wait out a slow
  // relay.
  auto c = Dial();
  if (!c) return Fail(c.error());
  std::lock_guard lock(mu_);
  // Close may have run during the dial. Storing the new connection now would leave it open in a
  // closed client.
  if (closed_) {
    (*c)->conn->Close();
    return Failf("derp client closed");
  }
  // Two callers can dial at the same time; the first to store wins and the other closes its own
  // and joins in.
  if (conn_) {
    (*c)->conn->Close();
    return conn_;
  }
  conn_ = *c;
  return conn_;
}

Status Client::Connect() {
  auto c = Current();
  if (!c) return Fail(c.error());
  return {};
}

Status Client::SendFrame(FrameType type, std::string_view payload, bool dial) {
  std::shared_ptr<Conn> c;
  if (dial) {
    auto cur = Current();
    if (!cur) return Fail(cur.error());
    c = *cur;
  } else {
    std::lock_guard lock(mu_);
    c = conn_;
    if (!c) return Failf("derp client not connected");
  }
  const std::string frame = EncodeFrame(type, payload);
  std::lock_guard lock(c->write_mu);
  // A peer that stops reading costs one write time-out, then the connection.
  auto watchdog = SystemClock().AfterFunc(kWriteTimeout, [weak = std::weak_ptr<Conn>(c)] {
    if (auto conn = weak.lock()) conn->conn->Close();
  });
  Status st = c->conn->Write(frame);
  watchdog->Stop();
  if (!st) Disconnect();
  return st;
}

Status Client::Send(const NodePublic& dst, std::string_view packet) {
  if (packet.size() > kMaxPacketSize) return Failf("packet too big: {} bytes", packet.size());
  std::string p(dst.Raw());
  p.append(packet);
  return SendFrame(FrameType::kSendPacket, p);
}

Status Client::ForwardPacket(const NodePublic& src, const NodePublic& dst,
                             std::string_view packet) {
  if (packet.size() > kMaxPacketSize) return Failf("packet too big: {} bytes", packet.size());
  {
    std::lock_guard lock(mu_);
    if (closed_) return Failf("derp client closed");
    // Never waits for a dial.
    if (!conn_) return Failf("derp client not connected");
  }
  std::string p(src.Raw());
  p.append(dst.Raw());
  p.append(packet);
  {
    std::lock_guard lock(fwd_mu_);
    // Checked again because Close can run between the two locks. Otherwise a thread could be
    // started after Close had looked for one to join.
    if (fwd_stop_) return Failf("derp client closed");
    if (fwd_queue_.size() >= kForwardQueueDepth) fwd_queue_.pop_front();
    fwd_queue_.push_back(std::move(p));
    if (!fwd_thread_.joinable()) fwd_thread_ = std::thread([this] { ForwardLoop(); });
  }
  fwd_cv_.notify_one();
  return {};
}

// Takes each packet off the queue before writing it, so one that fails or finds no connection is
// lost, not retried. The lock is released for the write, which lets ForwardPacket keep queueing
// meanwhile. Packets still queued at the stop are discarded.
void Client::ForwardLoop() {
  for (;;) {
    std::string p;
    {
      std::unique_lock lock(fwd_mu_);
      fwd_cv_.wait(lock, [&] { return fwd_stop_ || !fwd_queue_.empty(); });
      if (fwd_stop_) return;
      p = std::move(fwd_queue_.front());
      fwd_queue_.pop_front();
    }
    // A failed write drops the connection; the watch loop reconnects.
    (void)SendFrame(FrameType::kForwardPacket, p, /*dial=*/false);
  }
}

Status Client::Ping(std::string_view data8) {
  if (data8.size() != 8) return Failf("ping data must be 8 bytes");
  return SendFrame(FrameType::kPing, data8);
}

// Returns the next message that maps to a ReceivedMessage; keep-alives, unknown types and frames
// too short for a key are skipped. read_mu is held while blocked, as FrameReader allows one reader
// at a time. After a failure the connection is dropped and the next call dials again.
Result<ReceivedMessage> Client::Recv() {
  auto c = Current();
  if (!c) return Fail(c.error());
  std::lock_guard lock((*c)->read_mu);
  for (;;) {
    auto f = (*c)->reader->Next();
    if (!f) {
      Disconnect();
      return Fail(f.error());
    }
    const std::string_view p = f->payload;
    switch (f->type) {
      case FrameType::kRecvPacket:
        if (p.size() < kKeyLen) continue;
        return ReceivedPacket{*NodePublic::FromRaw(p.substr(0, kKeyLen)),
                              std::string(p.substr(kKeyLen))};
      case FrameType::kPeerPresent:
        if (p.size() < kKeyLen) continue;
        return PeerPresentMessage{*NodePublic::FromRaw(p.substr(0, kKeyLen))};
      case FrameType::kPeerGone:
        if (p.size() < kKeyLen) continue;
        // The reason is the byte after the key: a payload of 33 bytes carries one, a payload of 32
        // counts as kDisconnected.
        return PeerGoneMessage{*NodePublic::FromRaw(p.substr(0, kKeyLen)),
                               p.size() > kKeyLen ? static_cast<PeerGoneReason>(p[kKeyLen])
                                                  : PeerGoneReason::kDisconnected};
      case FrameType::kPong:
        return PongMessage{std::string(p)};
      default:
        continue;
    }
  }
}

std::optional<NodePublic> Client::ServerPublicKey() const {
  std::lock_guard lock(mu_);
  if (!conn_) return std::nullopt;
  return conn_->server_key;
}

void Client::Disconnect() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(conn_);
  }
  if (c) c->conn->Close();
}

Status Client::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before Disconnect: a dial that finishes later sees it in Current and closes its own
    // connection. In the other order a new connection could be stored after the old one was
    // dropped.
    closed_ = true;
  }
  Disconnect();
  {
    std::lock_guard lock(fwd_mu_);
    // From here on ForwardPacket queues nothing and starts no thread, so the check of fwd_thread_
    // below sees the last one there will be.
    fwd_stop_ = true;
  }
  fwd_cv_.notify_all();
  if (fwd_thread_.joinable()) {
    if (fwd_thread_.get_id() == std::this_thread::get_id()) {
      fwd_thread_.detach();
    } else {
      fwd_thread_.join();
    }
  }
  return {};
}

void Client::RunWatchConnectionLoop(const Context& ctx, const NodePublic& ignore_server_key,
                                    Logf infof, std::function<void(const NodePublic&)> add,
                                    std::function<void(const NodePublic&)> remove,
                                    std::function<void(const Error&)> on_error) {
  // Closing the client unblocks the receive when the context ends.
  auto on_done = ctx.OnDone([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Disconnect();
  });
  // Holds the keys given to add and not yet to remove. Both callbacks run on the calling thread,
  // with none of the client's locks taken by this loop.
  std::set<NodePublic> present;
  auto drop_all = [&] {
    for (const auto& k : present) remove(k);
    present.clear();
  };
  // What becomes of the peer goes to this client's own log, which names
  // the peer: failures once per step of their log back-off, recoveries.
  WatchRetry retry;
  auto say = [&](const std::optional<std::string>& line) {
    if (line && logf_) logf_(*line);
  };
  auto now = [] { return std::chrono::steady_clock::now(); };
  while (!ctx.Done()) {
    if (auto st = Connect(); !st) {
      if (ctx.Done()) break;
      if (on_error) on_error(st.error());
      const WatchRetry::Next next = retry.ConnectFailed(now(), st.error().Message());
      say(next.line);
      (void)ctx.WaitFor(next.wait);
      continue;
    }
    const std::optional<NodePublic> peer = ServerPublicKey();
    if (peer && *peer == ignore_server_key) {
      if (infof) infof(fmt::format("mesh: peer {} is this relay; not watching", peer->String()));
      Disconnect();
      // Nothing has been read from this connection, and keys of earlier ones were removed when
      // they ended, so returning here leaves no key behind.
      return;
    }
    say(retry.Connected(now(), peer ? peer->String() : "(gone)"));
    Duration wait = WatchRetry::kFirstWait;
    for (;;) {
      auto m = Recv();
      if (!m) {
        drop_all();
        if (!ctx.Done()) {
          if (on_error) on_error(m.error());
          const WatchRetry::Next next = retry.Lost(now(), m.error().Message());
          say(next.line);
          wait = next.wait;
        }
        break;
      }
      if (auto* p = std::get_if<PeerPresentMessage>(&*m)) {
        // A repeated announcement must not call add twice, nor trip the limit when the set is just
        // full.
        if (present.contains(p->key)) continue;
        if (present.size() >= opts_.max_watched_keys) {
          if (infof) {
            infof(fmt::format("mesh: peer announced more than {} clients; reconnecting",
                              opts_.max_watched_keys));
          }
          Disconnect();
          drop_all();
          // An early retry could meet the same flood, so this waits at least kMeshRetry even when
          // WatchRetry would allow less.
          wait = std::max(retry.Lost(now(), "too many clients announced").wait, kMeshRetry);
          break;
        }
        present.insert(p->key);
        add(p->key);
      } else if (auto* g = std::get_if<PeerGoneMessage>(&*m)) {
        // A gone message for a key not in the set is ignored, which keeps remove paired with add.
        if (present.erase(g->key)) remove(g->key);
      }
    }
    if (!ctx.Done()) (void)ctx.WaitFor(wait);
  }
  drop_all();
}

}  // namespace brenvix::derp
