// The overlay probe node: a node of the overlay network, given exactly one
// relay, that hands every connection to its port 7 to the diagnostics
// server under the protocol label "overlay".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "platform/overlay/keys.h"
#include "platform/overlay/node.h"
#include "platform/overlay/region.h"
#include "protocoldiag/server.h"

namespace brenvix::protocoldiag::overlayprobe {

using overlay::NodePrivate;
using overlay::PresharedKey;

inline constexpr std::uint16_t kProbePort = 7;
inline constexpr std::string_view kProtocol = "overlay";

// Test-only knobs of StartServer.
struct StartOptions {
  std::string relay_ca_file;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> StartServer(std::shared_ptr<protocoldiag::Server> diag,
                                                     const logging::Logger& logger,
                                                     std::string_view url, const NodePrivate& key,
                                                     const PresharedKey& psk, bool insecure,
                                                     StartOptions options = {});
  // Waits up to `drain` for open connections, then closes the node.
  void Close(Duration drain);

  overlay::Node& node() { return *srv_; }

 private:
  explicit Server(std::unique_ptr<overlay::Node> srv) : srv_(std::move(srv)) {}
  std::unique_ptr<overlay::Node> srv_;
};

Result<NodePrivate> ParseNodeKey(std::string_view text);
Result<PresharedKey> ParsePresharedKey(std::string_view text);

// The node's connection address (the pre-shared key left out when zero).
std::string PublicAddr(const NodePrivate& key, const PresharedKey& psk);

overlay::RelayRegion relayRegion(std::string host, int port, bool insecure);

struct DERPURL {
  std::string scheme;  // lower case
  std::string host;    // without port or brackets
  int port = 0;        // explicit, or the scheme's default
};
// The checks and defaults StartServer applies to its relay URL.
Result<DERPURL> ParseDERPURL(std::string_view url);

}  // namespace brenvix::protocoldiag::overlayprobe
