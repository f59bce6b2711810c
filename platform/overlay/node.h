// An overlay node: a WireGuard peer whose datagrams travel as relay packets
// between its key and its peers' keys through one relay, with a TCP/IP
// stack of its own inside the tunnel at the overlay address its key names.
// Incoming TCP connections go to a handler chosen by port; a port without
// one answers nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/net/conn.h"
#include "platform/overlay/device.h"
#include "platform/overlay/keys.h"
#include "platform/overlay/region.h"

namespace brenvix::overlay {

// Serves one incoming stream; the node closes it afterwards.
using TCPHandler = std::function<void(net::Conn&)>;
// The handler for a port, or an empty function for none.
using TCPHook = std::function<TCPHandler(std::uint16_t port)>;

struct NodeOptions {
  NodePrivate key;
  PresharedKey psk;
  std::function<void(std::string_view)> logf;  // printf-style lines, already formatted
  RelayRegion region;
  TCPHook tcp;
  Duration dial_timeout = std::chrono::seconds(10);
  // Trusted roots for the relay's certificate (empty: the system's).
  std::string relay_ca_file;
  std::size_t max_peers = 1024;
};

// Bounds on what peers can make a node hold.
inline constexpr std::size_t kMaxStreams = 256;
inline constexpr std::size_t kMaxStreamsPerPeer = 32;
inline constexpr std::size_t kMaxListeners = 16;
inline constexpr std::size_t kMaxQueuedHandshakes = 1024;
inline constexpr std::size_t kMaxQueuedBytes = 4 << 20;

struct NodeStats {
  wg::DeviceStats tunnel;
  std::uint64_t queue_full = 0;   // datagrams dropped before the tunnel
  std::uint64_t not_served = 0;   // inner packets for no connection or port
  std::uint64_t streams_refused = 0;
};

class Node {
 public:
  // Checks the options and starts the node's connection to its relay.
  static Result<std::unique_ptr<Node>> Start(NodeOptions options);
  // Closes the node and waits for its handlers to return.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodePublic PublicKey() const;
  // The node's address inside the tunnel, "100.x.y.z".
  std::string OverlayAddress() const;
  // The relay URL the node speaks to.
  std::string RelayURL() const;
  // Waits until the node holds a relay connection.
  Status WaitConnected(Duration timeout);
  NodeStats Stats() const;

  // A TCP stream to `peer`'s `port` at the peer's overlay address; fails
  // when no session or connection comes up within `timeout`.
  Result<std::unique_ptr<net::Conn>> Dial(const NodePublic& peer, std::uint16_t port,
                                          Duration timeout);

  // Waits until no incoming stream's handler runs; "timed out" otherwise.
  Status WaitForConns(Duration timeout);
  // Resets every stream and drops the relay connection.
  void Close();

  // The local addresses the node offers to peers (none when the
  // omit-local-addresses setting is on).
  static std::vector<std::string> Endpoints();

  struct Impl;

 private:
  explicit Node(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The overlay address of a node key.
std::string OverlayAddressOf(const NodePublic& key);

}  // namespace brenvix::overlay
