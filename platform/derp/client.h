// A relay client: dials a relay over HTTP or HTTPS, upgrades to the relay
// protocol, and sends and receives packets. Mesh clients also watch which
// clients come and go at the peer relay and forward packets to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/derp/frame.h"
#include "platform/derp/key.h"
#include "platform/derp/server.h"
#include "platform/net/conn.h"

namespace brenvix::derp {

struct ReceivedPacket {
  NodePublic source;
  std::string data;
};
struct PeerPresentMessage {
  NodePublic key;
};
struct PeerGoneMessage {
  NodePublic key;
  PeerGoneReason reason = PeerGoneReason::kDisconnected;
};
struct PongMessage {
  std::string data;
};
using ReceivedMessage =
    std::variant<ReceivedPacket, PeerPresentMessage, PeerGoneMessage, PongMessage>;

// network ("tcp"), address ("host:port") -> connection.
using DialFunc =
    std::function<Result<std::unique_ptr<net::Conn>>(std::string_view, std::string_view)>;

// A source of change notices; the relay's own network monitor never reports any.
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
};

struct ClientOptions {
  bool insecure_skip_verify = false;
  std::string ca_file;
  Duration dial_timeout = std::chrono::seconds(10);
  // The most keys a watched peer relay may announce at once; past it the
  // connection is dropped (and its keys with it) and made again later.
  std::size_t max_watched_keys = 100'000;
};

class Client : public PacketForwarder, public std::enable_shared_from_this<Client> {
 public:
  // Refuses a URL that does not parse, or that has neither an explicit
  // port nor the scheme "http" or "https".
  static Result<std::shared_ptr<Client>> NewClient(NodePrivate key, std::string url, Logf logf,
                                                   std::shared_ptr<NetworkMonitor> monitor,
                                                   ClientOptions opts = {});
  ~Client() override;

  // Set before the first connection.
  Status SetMeshKey(std::string_view hex);
  void SetDialer(DialFunc dial) { dial_ = std::move(dial); }
  const DialFunc& dialer() const { return dial_; }
  // Asks the peer relay, on every connection, to report its clients.
  void WatchConnectionChanges() { watch_ = true; }

  // Connects unless connected.
  Status Connect();
  Status Send(const NodePublic& dst, std::string_view packet);
  // Queues the packet for a thread of this client that writes it: the
  // relay calls this from its I/O threads, which must not wait for a slow
  // peer. Fails when not connected; drops the oldest when many wait.
  Status ForwardPacket(const NodePublic& src, const NodePublic& dst,
                       std::string_view packet) override;
  Status Ping(std::string_view data8);
  // Blocks for the next message of the current connection.
  Result<ReceivedMessage> Recv();
  // The relay's key, once connected.
  std::optional<NodePublic> ServerPublicKey() const;
  // Drops the current connection; the next call reconnects.
  void Disconnect();
  Status Close();

  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  // Watches the peer relay's clients until `ctx` ends: `add` for every client
  // present, `remove` for every one gone (and for all of them when the
  // connection drops), reconnecting after failures at the pace of
  // WatchRetry, which also says what goes to this client's log function
  // (failed connects, lost connections, recoveries). Stops for good when the
  // peer turns out to be `ignore_server_key` (a relay meshing with itself).
  // A peer that announces more keys than `max_watched_keys` is dropped.
  void RunWatchConnectionLoop(const Context& ctx, const NodePublic& ignore_server_key, Logf infof,
                              std::function<void(const NodePublic&)> add,
                              std::function<void(const NodePublic&)> remove,
                              std::function<void(const Error&)> on_error = {});

 private:
  struct Conn;
  Client(NodePrivate key, std::string url, Logf logf, ClientOptions opts);
  Result<std::shared_ptr<Conn>> Current();
  Result<std::shared_ptr<Conn>> Dial();
  Status SendFrame(FrameType type, std::string_view payload, bool dial = true);

  const NodePrivate key_;
  const std::string url_;
  const Logf logf_;
  const ClientOptions opts_;
  std::string scheme_, host_;
  std::uint16_t port_ = 0;
  std::string mesh_key_hex_;
  DialFunc dial_;
  bool watch_ = false;

  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  bool closed_ = false;

  void ForwardLoop();
  std::mutex fwd_mu_;
  std::condition_variable fwd_cv_;
  std::deque<std::string> fwd_queue_;  // ForwardPacket payloads
  bool fwd_stop_ = false;
  std::thread fwd_thread_;
};

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::optional<std::uint16_t> port;
  std::string path;
};
// "scheme://[user@]host[:port][/path...]".
Result<ParsedURL> ParseRelayURL(std::string_view url);

}  // namespace brenvix::derp
