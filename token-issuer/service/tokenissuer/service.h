// The main HTTP endpoint: the router with the fixed chain of request
// steps, the routes of the features handed to it, the listener's TLS
// settings, and the run that serves until the listener fails or the
// service's context ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/exchange.h"
#include "platform/http/router.h"
#include "platform/logging/logger.h"
#include "token-issuer/servertools/middleware.h"
#include "token-issuer/servertools/server_config.h"
#include "token-issuer/servertools/signal.h"
#include "token-issuer/servertools/tls.h"

namespace brenvix::http {
class Server;
}

namespace brenvix::service::tokenissuer {

// The answer of generated route adapters to a parameter that does not bind.
using ErrorHandler = std::function<void(http::Exchange&, const Error&, int status)>;
// Adds a feature's routes to the group the service prepared for it (its
// base path and steps in front), with the service's binding-error answer.
using RouteRegistrar = std::function<void(http::RouterGroup& group, const ErrorHandler& on_error)>;

// What the service takes of the telemetry provider: its router step and
// the span access the request-id and span-name steps use.
struct Telemetry {
  http::HandlerFunc router_middleware;
  std::shared_ptr<const servertools::SpanAccess> tracer;
};

class Service;
using ServiceOption = std::function<void(Service&)>;

ServiceOption WithCtxOption(Context ctx);
ServiceOption WithTelemetry(Telemetry telemetry);
ServiceOption WithTokenIssuerHandler(RouteRegistrar register_routes);
ServiceOption WithConjurMimicHandler(RouteRegistrar register_routes);
// The relay's handler gets the requests whose path satisfies `is_derp_path`
// outside the request chain, on the worker pool; `modify_tls` amends the
// TLS settings once, when TLS is on.
ServiceOption WithDERPHandler(http::HandlerFunc handler,
                              std::function<bool(std::string_view)> is_derp_path,
                              std::function<void(servertools::TLSSettings&)> modify_tls);
// Listens on one address instead of every interface (tests, local runs).
ServiceOption WithListenHost(std::string host);
// Thread counts of the server: I/O threads (0: one per core) and the
// worker pool for handlers (0: sized for blocking handlers).
ServiceOption WithServerThreads(std::size_t io_threads, std::size_t workers);
// The base logger (default: the process logger); the service adds
// component "service".
ServiceOption WithLogger(logging::Logger logger);

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The request handler of the server (routes registered on the first call).
  http::ServeFunc Handler();
  // Fires, for good, when Run has opened the listener.
  std::shared_ptr<const servertools::OneShot> IsReady() const { return ready_; }
  // Opens the listener and serves; returns why serving ended.
  Status Run();
  // The port listened on once ready.
  std::uint16_t Port() const;
  const std::shared_ptr<servertools::TLSSettings>& tls_config() const { return tls_config_; }

  // Answers with `status` and an ErrorResponse of code 1000 and the error's
  // text, then stops the chain.
  void errorHandler(http::Exchange& ex, const Error& err, int status) const;

 private:
  friend Result<std::unique_ptr<Service>> NewService(servertools::ServerConfig cfg,
                                                     std::vector<ServiceOption> options);
  friend ServiceOption WithCtxOption(Context ctx);
  friend ServiceOption WithTelemetry(Telemetry telemetry);
  friend ServiceOption WithTokenIssuerHandler(RouteRegistrar register_routes);
  friend ServiceOption WithConjurMimicHandler(RouteRegistrar register_routes);
  friend ServiceOption WithDERPHandler(http::HandlerFunc, std::function<bool(std::string_view)>,
                                       std::function<void(servertools::TLSSettings&)>);
  friend ServiceOption WithListenHost(std::string host);
  friend ServiceOption WithLogger(logging::Logger logger);
  friend ServiceOption WithServerThreads(std::size_t io_threads, std::size_t workers);

  Service();
  void registerRoutes();

  Context ctx_ = Context::Background();
  std::unique_ptr<http::Router> r_;
  std::shared_ptr<servertools::OneShot> ready_ = std::make_shared<servertools::OneShot>();
  logging::Logger l_;
  std::once_flag registerOnce_;
  servertools::ServerConfig cfg_;
  std::shared_ptr<servertools::TLSSettings> tls_config_;
  Telemetry tel_;
  RouteRegistrar tokenIssuerHandler_;
  RouteRegistrar conjurMimicHandler_;
  http::HandlerFunc derpHandler_;
  std::function<bool(std::string_view)> isDERPPath_;
  std::function<void(servertools::TLSSettings&)> derpModifyTLS_;
  std::string listen_host_;
  bool logger_set_ = false;
  std::size_t io_threads_ = 0;
  std::size_t workers_ = 0;

  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::atomic<std::uint16_t> port_{0};
};

Result<std::unique_ptr<Service>> NewService(servertools::ServerConfig cfg,
                                            std::vector<ServiceOption> options);

}  // namespace brenvix::service::tokenissuer
