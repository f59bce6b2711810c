// The service's main listener over TLS with nothing but the DERP relay on
// it, as the service wires it, for load tests:
//   bench_derp_relay <port> <cert.pem> <key.pem> <mesh-key-file>
// Logging is off; the relay's key shows in its meta certificate.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/logging/logger.h"
#include "token-issuer/derp/server.h"
#include "token-issuer/service/tokenissuer/service.h"

using namespace brenvix;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <cert.pem> <key.pem> <mesh-key-file>\n", argv[0]);
    return 2;
  }
  logging::SetLogger(logging::Logger(std::make_shared<Discard>()));
  tokenissuer::derp::Config dcfg;
  dcfg.MeshPSKFile = argv[4];
  auto relay = tokenissuer::derp::Server::New(dcfg);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().Message().c_str());
    return 1;
  }
  tokenissuer::derp::Server* r = relay->get();
  servertools::TLSConfig tls{.CertificatePath = argv[2], .CertificateKeyPath = argv[3]};
  auto cfg = servertools::NewServerConfig(std::atoi(argv[1])).WithTLS(tls);
  auto svc = service::tokenissuer::NewService(
      cfg, {service::tokenissuer::WithListenHost("127.0.0.1"),
            service::tokenissuer::WithDERPHandler(
                r->Handler(), tokenissuer::derp::IsDERPPath,
                [r](servertools::TLSSettings& t) { r->ModifyTLSConfig(&t); })});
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
