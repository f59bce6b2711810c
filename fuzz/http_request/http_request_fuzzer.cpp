// Raw bytes as a connection delivers them: read into requests by the
// server's own reader, in pieces whose sizes the input picks, and every
// request run through the service's handler chain (with the issue-token
// route) to a written answer head. Nothing may crash or throw.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/common/reach.h"
#include "fuzz/common/request_chain.h"
#include "token-issuer/api/server/server.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace {

namespace http = brenvix::http;
namespace server = brenvix::tokenissuer::api::server;
using brenvix::Context;
using brenvix::Result;

// The issuer behind the route: every request that reaches it fails.
class NoIssuer : public server::StrictServerInterface {
 public:
  Result<server::IssueBVXTokenResponsePtr> IssueBVXToken(
      const Context&, const server::IssueBVXTokenRequestObject&) override {
    brenvix::fuzz::Reach("issue-token handler");
    return brenvix::Failf("fuzz: no issuer");
  }
};

http::ServeFunc& Chain() {
  static http::ServeFunc* chain = [] {
    brenvix::fuzz::DiscardLogs();
    namespace svc = brenvix::service::tokenissuer;
    auto cfg = brenvix::servertools::NewServerConfig(20000);
    auto s = svc::NewService(
        cfg, {svc::WithTokenIssuerHandler(server::IssueTokenRoutes(std::make_shared<NoIssuer>()))});
    if (!s) __builtin_trap();
    static std::unique_ptr<svc::Service> keep = std::move(*s);
    return new http::ServeFunc(keep->Handler());
  }();
  return *chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static http::ServeFunc& chain = Chain();
  brenvix::fuzz::NewInput();
  brenvix::fuzz::FeedRequests(data, size, chain, {.refused = [](int status) {
                                if (status == 431) brenvix::fuzz::Reach("431");
                                if (status != 400 && status != 431 && status != 505) {
                                  __builtin_trap();
                                }
                              }});
  return 0;
}
