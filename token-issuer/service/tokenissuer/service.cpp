/*
 * Builds an HTTP or HTTPS server from a config and a list of options, then serves until the
 * listener stops or the context ends. NewService validates the config, applies the options, builds
 * the TLS settings and installs the request steps, in that order, because each stage reads what
 * the one before it stored. Routes are added later, by the first Handler call, which Run makes
 * itself. Run opens the listener, stores the port and fires the ready signal before a separate
 * thread starts serving. The destructor stops and joins that thread, so the Service has to outlive
 * the handler and the run.
 */
#include "token-issuer/service/tokenissuer/service.h"

#include "platform/core/saturating.h"
#include "platform/http/server.h"
#include "token-issuer/api/models/error_code.h"
#include "token-issuer/servertools/answer.h"
#include "token-issuer/servertools/connection_caps.h"
#include "token-issuer/servertools/shutdown.h"

namespace brenvix::service::tokenissuer {

namespace models = brenvix::tokenissuer::api::models;
using servertools::ServerConfig;

// The option copies its capture into the Service instead of moving it out, so one option value can
// be applied more than once. The options below work the same way.
ServiceOption WithCtxOption(Context ctx) {
  return [ctx = std::move(ctx)](Service& s) { s.ctx_ = ctx; };
}

ServiceOption WithTelemetry(Telemetry telemetry) {
  return [telemetry = std::move(telemetry)](Service& s) { s.tel_ = telemetry; };
}

ServiceOption WithTokenIssuerHandler(RouteRegistrar register_routes) {
  return [f = std::move(register_routes)](Service& s) { s.tokenIssuerHandler_ = f; };
}

ServiceOption WithConjurMimicHandler(RouteRegistrar register_routes) {
  return [f = std::move(register_routes)](Service& s) { s.conjurMimicHandler_ = f; };
}

ServiceOption WithDERPHandler(http::HandlerFunc handler,
                              std::function<bool(std::string_view)> is_derp_path,
                              std::function<void(servertools::TLSSettings&)> modify_tls) {
  return [=](Service& s) {
    s.derpHandler_ = handler;
    s.isDERPPath_ = is_derp_path;
    s.derpModifyTLS_ = modify_tls;
  };
}

ServiceOption WithListenHost(std::string host) {
  return [host = std::move(host)](Service& s) { s.listen_host_ = host; };
}

ServiceOption WithServerThreads(std::size_t io_threads, std::size_t workers) {
  return [=](Service& s) {
    s.io_threads_ = io_threads;
    s.workers_ = workers;
  };
}

ServiceOption WithLogger(logging::Logger logger) {
  return [logger = std::move(logger)](Service& s) {
    s.l_ = logger.With({logging::ComponentAttr("service")});
    s.logger_set_ = true;
  };
}

Service::Service() : l_(logging::GetLogger().With({logging::ComponentAttr("service")})) {}

// server_ is null when Run was not called or failed to listen, and then no thread exists.
// Otherwise Stop comes before the join because the thread sits in Serve, and the server is freed
// last because the thread uses it.
Service::~Service() {
  if (server_) {
    server_->Stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
}

Result<std::unique_ptr<Service>> NewService(ServerConfig cfg, std::vector<ServiceOption> options) {
  std::unique_ptr<Service> s(new Service());
  if (Status st = cfg.Validate(); !st) {
    return Fail(Error::Wrap("cannot create a service", st.error()));
  }
  s->cfg_ = cfg;
  for (const ServiceOption& opt : options) {
    if (opt) opt(*s);
  }
  // Needs ctx_, so it has to follow the options.
  auto tls = s->cfg_.BuildTLSConfig(s->ctx_);
  if (!tls) {
    return Fail(Error::Wrap(
        "we want to serve TLS, but error occurred while building TLS config occured", tls.error()));
  }
  s->tls_config_ = std::move(*tls);
  // A null tls_config_ means plain HTTP, and the hook is then skipped.
  if (s->derpModifyTLS_ && s->tls_config_) s->derpModifyTLS_(*s->tls_config_);

  s->r_ = std::make_unique<http::Router>();
  http::Router& r = *s->r_;
  // Steps run in the order added, and an earlier one surrounds the later ones. Recovery therefore
  // covers the whole chain, and the timing step also covers answers of the time-out step.
  r.Use(servertools::RecoveryMiddleware());
  r.Use(servertools::RequestSizeLimiter(s->cfg_.MaxRequestBodyBytes));
  if (s->tel_.router_middleware) {
    r.Use(s->tel_.router_middleware);
  } else {
    r.Use([](http::Exchange& ex) { ex.Next(); });
  }
  r.Use(servertools::ServerSpanNameMiddleware(s->tel_.tracer));
  r.Use(servertools::RequestIDMiddleware(s->tel_.tracer));
  r.Use(servertools::TimingMiddleware(s->cfg_.MinFailureDuration));
  r.Use(servertools::TimeoutMiddleware(s->cfg_.RequestTimeout,
                                       servertools::ErrCodeHandler(models::kTimeoutExceeded)));
  r.Use(servertools::LoggerMiddleware(s->l_, false));
  r.Use(servertools::ErrorWriterMiddleware());
  return s;
}

// The error text goes to the client unchanged. Abort keeps the remaining steps of the chain from
// running after the answer is written.
void Service::errorHandler(http::Exchange& ex, const Error& err, int status) const {
  models::ErrorResponse resp{models::kUnknownError.code(), err.Message(), {}};
  servertools::WriteAnswer(ex, models::RouterJSONAnswer(status, models::ToJSON(resp)));
  ex.Abort();
}

void Service::registerRoutes() {
  http::Router& r = *r_;
  r.NoRoute({servertools::ErrCodeHandler(models::kNoMatchingOperation)});
  ErrorHandler on_error = [this](http::Exchange& ex, const Error& err, int status) {
    errorHandler(ex, err, status);
  };
  if (tokenIssuerHandler_) {
    // The empty prefix leaves paths as registered. Only team_name is lower-cased, so Team_A
    // arrives as team_a while other parameters keep their case.
    http::RouterGroup group =
        r.Group("", {servertools::LowercasePathParamsMiddleware({"team_name"})});
    tokenIssuerHandler_(group, on_error);
  }
  if (conjurMimicHandler_) {
    http::HandlersChain steps;
    if (cfg_.SendNoCacheHeadersForConjur) steps.push_back(servertools::NoCacheMiddleware());
    http::RouterGroup group = r.Group("/conjur", std::move(steps));
    conjurMimicHandler_(group, on_error);
  }
}

// call_once lets Handler be called again without registering routes twice. The returned function
// holds a plain pointer to the router, which the Service owns.
http::ServeFunc Service::Handler() {
  std::call_once(registerOnce_, [this] { registerRoutes(); });
  http::Router* router = r_.get();
  if (!derpHandler_) return [router](http::Exchange& ex) { router->Serve(ex); };
  return [router, derp = derpHandler_, is_derp = isDERPPath_](http::Exchange& ex) {
    // Without a path test nothing reaches the relay, even when a relay handler is set.
    if (!is_derp || !is_derp(ex.request().path)) {
      router->Serve(ex);
      return;
    }
    // The relay may block (client verification); it runs on the worker pool.
    auto hold = std::make_shared<http::Exchange::Suspension>(ex.Suspend());
    // Keeps the exchange alive for the worker, which runs after this function has returned.
    auto self = ex.shared_from_this();
    ex.runtime().Offload([self, derp, hold] {
      // The relay bypasses the recovery step, so exceptions are caught here. Resume then follows
      // on both paths.
      try {
        derp(*self);
      } catch (...) {
        http::AnswerPanic(*self, std::current_exception());
      }
      hold->Resume();
    });
  };
}

std::uint16_t Service::Port() const { return port_.load(); }

// Call at most once per Service: serving_ must not be joinable when it is assigned.
Status Service::Run() {
  http::ServeFunc handler = Handler();
  std::string addr = cfg_.GetAddr();
  http::ServerOptions o;
  o.host = listen_host_;
  o.port = static_cast<std::uint16_t>(cfg_.Port);
  if (tls_config_) o.tls = tls_config_->shared_ssl_ctx();
  o.header_limit = 1 << 20;
  o.body_limit = static_cast<std::uint64_t>(cfg_.MaxRequestBodyBytes);
  o.read_timeout = servertools::kReadTimeout;
  o.read_header_timeout = servertools::kReadHeaderTimeout;
  o.handshake_timeout = servertools::kTLSHandshakeTimeout;
  o.max_connections = servertools::MainConnectionCap();
  o.max_handshakes = servertools::MainHandshakeCap();
  o.at_cap = http::MakeRoom::kHandshakes;
  // Outlasts the request time-out by the grace period, leaving time to write the time-out answer:
  // 30 s plus 5 s gives 35 s. The saturating sum cannot wrap for huge settings.
  o.write_timeout = SaturatingAdd(cfg_.RequestTimeout, cfg_.WriteTimeoutGrace);
  o.io_threads = io_threads_;
  o.workers = workers_;
  server_ = std::make_unique<http::Server>(o, std::move(handler));
  if (Status st = server_->Listen(); !st) {
    l_.Error("Service.Run: failed to listen", {{"error", st.error().Message()}, {"addr", addr}});
    Error err = Error::Wrapf(st.error(), "failed to listen on {}", addr);
    // Leaves the destructor nothing to stop; the ready signal stays unfired.
    server_.reset();
    return Fail(err);
  }
  // Stored before the signal fires, so whoever waits for it reads the real port.
  port_ = server_->Port();
  ready_->Fire();
  // Shared with the thread, so the result stays valid for Deliver even if Run has already
  // returned.
  auto result = std::make_shared<servertools::ServingResult>();
  serving_ = std::thread([this, result, addr] {
    std::string actual =
        (listen_host_.empty() ? std::string("[::]") : listen_host_) + ":" + std::to_string(port_);
    l_.Debug("Listening on", {{"addr", actual}});
    l_.Info(std::string(tls_config_ ? "Listening and serving HTTPS on "
                                    : "Listening and serving HTTP on ") +
            addr);
    result->Deliver(server_->Serve());
  });
  return servertools::SafeShutdown(
      ctx_, [this](const Context& c) { return server_->Shutdown(c); }, *result,
      std::chrono::seconds(10));
}

}  // namespace brenvix::service::tokenissuer
