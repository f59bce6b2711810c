// The readiness server: a plain-HTTP listener of its own whose "/ready"
// and "/alive" answer 200 once the main service has opened its listener,
// 503 before (and once the main server's context has ended).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "token-issuer/servertools/signal.h"

namespace brenvix::healthserver {

class HealthServer {
 public:
  explicit HealthServer(std::shared_ptr<const servertools::OneShot> is_ready);

  HealthServer& WithCtx(Context ctx);
  HealthServer& WithServerCtx(Context ctx);
  HealthServer& WithSkipHealthChecksLogging(bool skip);
  // Listens on one address instead of every interface (tests, local runs).
  HealthServer& WithListenHost(std::string host);
  // The logger; default: the process logger.
  HealthServer& WithLogger(logging::Logger logger);
  // The listener's time-outs and connection cap; default: the main
  // listener's time-outs, the readiness port's first-byte time-out and the
  // readiness cap of the servertools.
  HealthServer& WithListenerLimits(Duration read_timeout, Duration read_header_timeout,
                                   Duration first_byte_timeout, std::size_t max_connections);

  // Serves on `port` until shut down (when the run context ends) or a
  // failure; no error after a clean shutdown.
  Status Serve(int port);
  // Fires when the readiness listener is open.
  const servertools::OneShot& ReadyCh() const { return readyCh_; }
  std::uint16_t Port() const { return port_.load(); }

 private:
  Context ctx_ = Context::Background();
  Context serverCtx_ = Context::Background();
  servertools::OneShot readyCh_;
  std::shared_ptr<const servertools::OneShot> isReady_;
  bool skipLoggingHealthChecks_ = false;
  std::string serviceName_ = "token-issuer";
  logging::Logger logger_;
  std::string listen_host_;
  std::atomic<std::uint16_t> port_{0};
  Duration read_timeout_;
  Duration read_header_timeout_;
  Duration first_byte_timeout_;
  std::size_t max_connections_;
};

std::unique_ptr<HealthServer> NewHealthServer(std::shared_ptr<const servertools::OneShot> is_ready);

}  // namespace brenvix::healthserver
