// The DERP relay on the main listener: the relay server with a node key
// made at every start, the mesh key shared with peer relays, optional
// client admission, one mesh client per peer relay, the relay's four HTTP
// paths, its meta certificate on the listener's TLS settings, and the mesh
// watchers and optional STUN server of Run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/derp/client.h"
#include "platform/derp/server.h"
#include "platform/http/exchange.h"
#include "platform/logging/logger.h"
#include "token-issuer/derp/config.h"

namespace brenvix::servertools {
class TLSSettings;
}

namespace brenvix::tokenissuer::derp {

namespace relay = ::brenvix::derp;

class Server {
 public:
  // Makes and checks everything; starts nothing.
  static Result<std::unique_ptr<Server>> New(Config cfg);
  // Stops the tasks Run started, if any.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The four DERP paths, on an exact-path multiplexer.
  http::HandlerFunc Handler() const;
  // Adds the relay's meta certificate to every chain the settings serve.
  void ModifyTLSConfig(servertools::TLSSettings* settings) const;
  // The mesh watchers and STUN until `ctx` ends; then closes. Meanwhile a
  // Debug line gives the relay's packet drops by reason, every interval in
  // which they grew, and once more at the end.
  Status Run(const Context& ctx);
  void SetStatsInterval(Duration d) { stats_interval_ = d; }

  const Config& cfg() const { return cfg_; }
  const std::shared_ptr<relay::Server>& relay_server() const { return s_; }
  const std::vector<std::shared_ptr<relay::Client>>& mesh_clients() const { return meshClients_; }

  // One peer relay's client (exposed for tests).
  Result<std::shared_ptr<relay::Client>> newMeshClient(const std::string& entry) const;

 private:
  Server() = default;
  void Stop();

  Config cfg_;
  std::shared_ptr<relay::Server> s_;
  logging::Logger l_ = logging::GetLogger();
  relay::Logf logf_;
  std::vector<std::shared_ptr<relay::Client>> meshClients_;
  Duration stats_interval_ = std::chrono::minutes(1);

  // What Run starts; ended by the destructor at the latest.
  std::mutex run_mu_;
  CancelFunc stop_run_;
  std::vector<std::thread> tasks_;
};

// "/derp", every path under "/derp/", and "/generate_204".
bool IsDERPPath(std::string_view path);

}  // namespace brenvix::tokenissuer::derp
