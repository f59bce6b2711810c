// Raw connection bytes to the Conjur-compatible routes, through the whole
// request chain: the server's request reader in pieces the first byte
// sizes, the service's router steps, the routes' request validator and
// authentication hook, the parameter binding, the strict adapter, the
// Conjur service over a real compiled mapping file, and fetchers that hold
// one secret per name for one access token. Logins of the stub rule get
// that token; other logins are relayed to an address that refuses.
//
// Beyond not crashing: a secret value is released only for a request that
// carried the access token; every answer has a status the chain gives (the
// routes' own, the router's redirects and refusals, the host's failures);
// a JSON answer parses.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/common/request_chain.h"
#include "platform/core/base64.h"
#include "platform/core/json_reader.h"
#include "token-issuer/api/conjur_server/server.h"
#include "token-issuer/conjur/mapper_adapter.h"
#include "token-issuer/conjur/service.h"
#include "token-issuer/conjurmapper/config.h"
#include "token-issuer/conjurshared/errcode.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace {

namespace http = brenvix::http;
using brenvix::Context;
using brenvix::Result;

constexpr std::string_view kToken = "fuzz-access-token-0123456789";

// Secret values released to the service during the current request.
int released = 0;

// The refusing address: nothing listens on port 1 of loopback.
constexpr std::string_view kMapping = R"(
defaults {
  team           = "platform"
  brenvix_url    = "http://127.0.0.1:1"
  conjur_account = "acct"
}
secrets {
  override "db" {
    conjur_path    = "apps/db/password"
    type           = "static_secret"
    resource_group = "rg"
    project        = "proj"
    folder         = "/db"
    secret_name    = "db-password"
  }
  rule "static" {
    priority       = 10
    regexp         = "^vault/(?P<project>[^/]+)/(?P<name>[^/]+)$"
    type           = "static_secret"
    resource_group = "rg"
    project        = "{project}"
    secret_name    = "{name}"
  }
  rule "ad" {
    priority     = 20
    regexp       = "^ad/(?<domain>[^/]+)/(?<account>[^/]+)$"
    type         = "ad_account"
    domain_name  = "{domain}.corp.example.com"
    account_name = "{account}"
  }
  rule "saas" {
    priority     = 30
    regexp       = "^saas/(?P<app>[^/]+)/(?P<user>[^/]+)$"
    type         = "saas_app"
    app_instance = "{app}"
    username     = "{user}"
  }
}
identities {
  rule "stub" {
    priority                    = 10
    regexp                      = "^host/stub/(?P<app>.+)$"
    workload_connection         = "stub-{app}"
    role_hint                   = "stub"
    identity                    = "{app}"
    stub_authorization_response = true
  }
  rule "hosts" {
    priority            = 20
    regexp              = "^host/(?P<app>[a-z0-9-]+)$"
    workload_connection = "conjur-{app}"
    role_hint           = "reader"
    identity            = "{app}"
  }
  rule "jwt" {
    priority            = 30
    conjur_service      = "github"
    regexp              = "^(?P<repo>.+)$"
    workload_connection = "github-actions"
    role_hint           = "ci"
    identity            = "repo:{repo}"
  }
}
)";

template <typename Target>
brenvix::conjur::FetchFunc<Target> Fetch(std::string Target::*name) {
  return [name](const Context&, Target t,
                const std::string& token) -> Result<std::optional<std::string>> {
    if (token != kToken) return brenvix::Fail(brenvix::conjurshared::kBrenvixUnauthorized);
    ++released;
    return std::optional<std::string>("secret value of " + t.*name);
  };
}

http::ServeFunc& Chain() {
  static http::ServeFunc* chain = [] {
    brenvix::fuzz::DiscardLogs();
    namespace cm = brenvix::conjurmapper;
    auto config = cm::ParseConfig(kMapping, "fuzz.hcl", {cm::WithStubAuthorizationEnabled()});
    if (!config) __builtin_trap();
    auto mapper = cm::Mapper::NewMapper(*config);
    if (!mapper) __builtin_trap();
    namespace cs = brenvix::conjurshared;
    brenvix::conjur::Fetchers f;
    f.static_secret = Fetch(&cs::StaticSecretConfig::SecretName);
    f.ad_account = Fetch(&cs::ADAccountConfig::AccountName);
    f.saas_app = Fetch(&cs::SaaSAppConfig::Username);
    auto service = brenvix::conjur::NewService(
        Context::Background(), f, std::make_shared<const brenvix::conjur::MapperAdapter>(*mapper),
        {brenvix::conjur::WithStubAuthorizationEnabled(),
         brenvix::conjur::WithStubToken(std::string(kToken))});
    if (!service) __builtin_trap();
    namespace svc = brenvix::service::tokenissuer;
    auto cfg = brenvix::servertools::NewServerConfig(20000);
    auto s = svc::NewService(
        cfg, {svc::WithConjurMimicHandler(
                 brenvix::tokenissuer::api::conjur_server::ConjurRoutes(*service))});
    if (!s) __builtin_trap();
    static std::unique_ptr<svc::Service> keep = std::move(*s);
    return new http::ServeFunc(keep->Handler());
  }();
  return *chain;
}

// Whether the request names the access token as the hook reads it: the
// text itself or its base64, in its Authorization field.
bool CarriesToken(const http::Request& req) {
  static const std::string b64 = brenvix::base64::Encode(kToken, brenvix::base64::kStd);
  for (const auto& [name, value] : req.headers.All()) {
    if (!http::EqualFold(name, "Authorization")) continue;
    if (value.find(kToken) != std::string::npos || value.find(b64) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void Check(const http::Request& req, const http::BufferedWriter& answer) {
  const int status = answer.Status();
  switch (status) {
    case 200:
    case 301:  // the router's redirect of a path with a slash too many
    case 307:
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 413:
    case 415:
    case 422:
    case 500:
    case 502:
    case 503:
    case 504:
      break;
    default:
      __builtin_trap();
  }
  const std::string& body = answer.body();
  if (released > 0 && !CarriesToken(req)) __builtin_trap();
  if (answer.headers().Get("Content-Type").starts_with("application/json") && !body.empty() &&
      !brenvix::json::ParseDocument(body)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static http::ServeFunc& chain = Chain();
  brenvix::fuzz::FeedRequests(
      data, size, chain, {.before = [](const http::Request&) { released = 0; }, .answered = Check});
  return 0;
}
