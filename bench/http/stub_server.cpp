// The service host over TLS with one stub route, for load tests:
//   bench_http_stub_server <port> <cert.pem> <key.pem>
// Serves GET /v1/stub and /v1/stub-nonblocking with a small JSON answer
// through the full request chain; the access log goes to standard output
// (BRX_BENCH_NO_LOG=1 drops it).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/logging/logger.h"
#include "token-issuer/service/tokenissuer/service.h"

using namespace brenvix;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <cert.pem> <key.pem>\n", argv[0]);
    return 2;
  }
  if (std::getenv("BRX_BENCH_NO_LOG") != nullptr) {
    struct Discard : logging::Handler {
      bool Enabled(const Context&, logging::Level) const override { return false; }
      void Handle(const Context&, const logging::Record&) const override {}
      std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
        return std::make_shared<Discard>();
      }
      std::shared_ptr<const logging::Handler> WithGroup(std::string) const override {
        return std::make_shared<Discard>();
      }
    };
    logging::SetLogger(logging::Logger(std::make_shared<Discard>()));
  }
  servertools::TLSConfig tls{.CertificatePath = argv[2], .CertificateKeyPath = argv[3]};
  auto cfg = servertools::NewServerConfig(std::atoi(argv[1])).WithTLS(tls);
  auto stub = [](http::RouterGroup& g, const service::tokenissuer::ErrorHandler&) {
    auto answer = [](http::Exchange& ex) { ex.JSON(200, R"({"token":"stub"})"); };
    // A route whose handler may block runs on the worker pool; one marked
    // non-blocking runs on the I/O thread.
    g.GET("/v1/stub", answer);
    g.GET("/v1/stub-nonblocking", answer, http::RouteOptions{.non_blocking = true});
  };
  auto svc =
      service::tokenissuer::NewService(cfg, {service::tokenissuer::WithListenHost("127.0.0.1"),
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
