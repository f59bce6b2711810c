/*
 * Answers readiness probes on a listener of its own. The constructor and the With setters fill in
 * the configuration, and Serve then does the rest in one blocking call: it builds the router,
 * binds the port, fires readyCh_, runs the server on a second thread and waits in SafeShutdown.
 * The handler looks at the shared one-shot and serverCtx_ on each request, so the answer can
 * change while the listener runs.
 */
#include "token-issuer/healthserver/health_server.h"

#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "token-issuer/api/models/error_code.h"
#include "token-issuer/servertools/answer.h"
#include "token-issuer/servertools/connection_caps.h"
#include "token-issuer/servertools/middleware.h"
#include "token-issuer/servertools/server_config.h"
#include "token-issuer/servertools/shutdown.h"

namespace brenvix::healthserver {

namespace models = brenvix::tokenissuer::api::models;

HealthServer::HealthServer(std::shared_ptr<const servertools::OneShot> is_ready)
    : isReady_(std::move(is_ready)),
      logger_(logging::GetLogger()),
      read_timeout_(servertools::kReadTimeout),
      read_header_timeout_(servertools::kReadHeaderTimeout),
      first_byte_timeout_(servertools::kReadinessFirstByteTimeout),
      max_connections_(servertools::ReadinessConnectionCap()) {}

std::unique_ptr<HealthServer> NewHealthServer(
    std::shared_ptr<const servertools::OneShot> is_ready) {
  return std::make_unique<HealthServer>(std::move(is_ready));
}

HealthServer& HealthServer::WithCtx(Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}

HealthServer& HealthServer::WithServerCtx(Context ctx) {
  serverCtx_ = std::move(ctx);
  return *this;
}

HealthServer& HealthServer::WithSkipHealthChecksLogging(bool skip) {
  skipLoggingHealthChecks_ = skip;
  return *this;
}

// Call this before Serve, which copies the host and the limits into the listener's options; a
// later change does not reach a running listener.
HealthServer& HealthServer::WithListenHost(std::string host) {
  listen_host_ = std::move(host);
  return *this;
}

HealthServer& HealthServer::WithLogger(logging::Logger logger) {
  logger_ = std::move(logger);
  return *this;
}

HealthServer& HealthServer::WithListenerLimits(Duration read_timeout, Duration read_header_timeout,
                                               Duration first_byte_timeout,
                                               std::size_t max_connections) {
  read_timeout_ = read_timeout;
  read_header_timeout_ = read_header_timeout;
  first_byte_timeout_ = first_byte_timeout;
  max_connections_ = max_connections;
  return *this;
}

Status HealthServer::Serve(int port) {
  http::Router router;
  router.Use(servertools::RecoveryMiddleware());
  router.Use(servertools::LoggerMiddleware(logger_, skipLoggingHealthChecks_));
  router.Use(servertools::ErrorWriterMiddleware());
  router.NoRoute({servertools::ErrCodeHandler(models::kNoMatchingOperation)});
  auto ready_handler = [this](http::Exchange& ex) {
    int status = 503;
    // A null isReady_ counts as not ready. Once serverCtx_ is done the answer goes back to 503
    // even though the one-shot has fired.
    if (!serverCtx_.Done() && isReady_ && isReady_->Fired()) status = 200;
    ex.AbortWithStatus(status);
  };
  router.GET("/ready", ready_handler);
  // The handler is shared, so /alive too gives 503 until the one-shot has fired.
  router.GET("/alive", ready_handler);

  std::string addr = ":" + std::to_string(port);
  http::ServerOptions o;
  o.host = listen_host_;
  o.port = static_cast<std::uint16_t>(port);
  o.io_threads = 1;
  o.workers = 1;
  // Probes are few and short: idle or slow connections must not pile up
  // and take the descriptors the main listener needs, nor crowd the probes
  // out: one that sends nothing goes soon, and at the cap the one that has
  // waited longest makes room for a new one.
  o.read_timeout = read_timeout_;
  o.read_header_timeout = read_header_timeout_;
  o.first_byte_timeout = first_byte_timeout_;
  o.max_connections = max_connections_;
  o.at_cap = http::MakeRoom::kWaiting;
  // The server uses the router by reference; router is declared earlier and so is destroyed after
  // it.
  http::Server server(o, [&router](http::Exchange& ex) { router.Serve(ex); });
  // The cast to 16 bits above turns 70000 into 4464, so the range is checked on the int before
  // Listen binds anything.
  if (port < 0 || port > 65535) {
    Error cause = Error::New("listen tcp {}: address {}: invalid port", addr, port);
    logger_.Error("HealthServer.Serve: failed to listen",
                  {{"error", cause.Message()}, {"addr", addr}});
    return Fail(Error::Wrapf(cause, "failed to listen on {}", addr));
  }
  if (Status st = server.Listen(); !st) {
    logger_.Error("HealthServer.Serve: failed to listen",
                  {{"error", st.error().Message()}, {"addr", addr}});
    return Fail(Error::Wrapf(st.error(), "failed to listen on {}", addr));
  }
  // With port 0 the system chooses, so the real number is known only after Listen. It is stored
  // before readyCh_ fires, so that whoever waits for the signal can read it.
  port_ = server.Port();
  logger_.Info("Listening and serving readiness on HTTP at " + addr);
  readyCh_.Fire();
  servertools::ServingResult result;
  std::thread serving([&] { result.Deliver(server.Serve()); });
  // ctx_ is the context for this wait; serverCtx_ ending alone turns probes to 503 while the
  // listener goes on answering.
  Status st = servertools::SafeShutdown(
      ctx_, [&server](const Context& c) { return server.Shutdown(c); }, result,
      std::chrono::seconds(60));
  // Stop comes before join, which waits until server.Serve() returns. The join must precede the
  // return, as the thread refers to the locals server and result.
  server.Stop();
  serving.join();
  return st;
}

}  // namespace brenvix::healthserver
