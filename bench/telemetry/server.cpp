// The service host with one stub route and the telemetry of start-up, for
// the Datadog on/off throughput comparison of bench/telemetry/run:
//   bench_telemetry_server <port> noop
//   bench_telemetry_server <port> datadog <agent host> <trace port> <statsd port>
// Serves GET /v1/stub (plain HTTP) through the full request chain; the
// access log goes to standard output, with the "dd" group when Datadog is on.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/logging/logger.h"
#include "tel/provider.h"
#include "tel/telemetry_logger.h"
#include "token-issuer/servertools/span_access.h"
#include "token-issuer/service/tokenissuer/service.h"

using namespace brenvix;

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (!((argc == 3 && mode == "noop") || (argc == 6 && mode == "datadog"))) {
    std::fprintf(stderr, "usage: %s <port> noop | <port> datadog <host> <trace port> <statsd port>\n",
                 argv[0]);
    return 2;
  }
  std::shared_ptr<tel::Provider> provider = tel::NewNoopProvider();
  if (mode == "datadog") {
    tel::DatadogConfig cfg{.Service = "token-issuer",
                           .Env = "bench",
                           .Version = "dev",
                           .AgentHost = argv[3],
                           .AgentPort = std::atoi(argv[4]),
                           .DogstatsdAddr = std::string(argv[3]) + ":" + argv[5],
                           .MetricsNamespace = "ti.",
                           .TraceSampleRate = 1.0};
    auto p = tel::NewProvider("datadog", std::any(cfg));
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().Message().c_str());
      return 1;
    }
    provider = *p;
    tel::AddTelemetryToDefaultLogger(*provider);
  }
  auto cfg = servertools::NewServerConfig(std::atoi(argv[1]));
  auto stub = [](http::RouterGroup& g, const service::tokenissuer::ErrorHandler&) {
    g.GET("/v1/stub", [](http::Exchange& ex) { ex.JSON(200, R"({"token":"stub"})"); });
  };
  auto svc = service::tokenissuer::NewService(
      cfg, {service::tokenissuer::WithListenHost("127.0.0.1"),
            service::tokenissuer::WithTelemetry(
                {provider->RouterMiddleware(), servertools::NewSpanAccess(provider->Tracer())}),
            service::tokenissuer::WithTokenIssuerHandler(stub)});
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().Message().c_str());
    return 1;
  }
  Status st = (*svc)->Run();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
