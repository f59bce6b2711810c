#include "token-issuer/authenticator/resolver/resolver.h"

#include <gtest/gtest.h>

#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator {
namespace {

namespace errors = tokenissuer::errors;
using tokenissuer::models::WorkloadConnection;

// A cache whose loader answers from a table of configurations by name.
struct Fixture {
  std::map<std::string, std::shared_ptr<xrm::WorkloadConnectionBecomeIssuerResponse>> configs;
  std::shared_ptr<cache::WorkloadConnectionCache> cache;
  Fixture() {
    cache = *cache::WorkloadConnectionCache::NewWorkloadConnectionsCache(
        Context::Background(), cache::NewWCCacheConfig(),
        [this](const Context&, const std::string& team, const std::string& name,
               const std::string&) -> cache::WCUpdateResult {
          auto it = configs.find(name);
          if (it == configs.end()) return {nullptr, errors::kWorkloadConnectionNotFound.With(name)};
          auto rec = std::make_shared<WorkloadConnection>();
          rec->team_name = team;
          rec->workload_connection_name = name;
          rec->issuer_response = it->second;
          return {rec, std::nullopt};
        });
  }
  std::shared_ptr<xrm::WorkloadConnectionBecomeIssuerResponse> Add(std::string name,
                                                                   std::string type) {
    auto c = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
    c->workload_connection_type = std::move(type);
    c->workload_identity_claim = "sub";
    configs[name] = c;
    return c;
  }
  Result<std::unique_ptr<WorkloadAuthenticator>> Resolve(const std::string& name,
                                                         AuthenticatorUtils utils = {}) {
    DefaultAuthenticatorResolver r(cache, utils);
    return r.GetWorkloadAuthenticator(Context::Background(), "acme", name);
  }
};

xrm::RawJSONWebKey EdKey() {
  xrm::RawJSONWebKey k;
  k.Kty = "OKP";
  k.Crv = "Ed25519";
  k.X = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  return k;
}

TEST(DefaultAuthenticatorResolver, FactoryRefusalsNameTheirCause) {
  Fixture f;
  f.Add("other", "jwt");  // types are exact text
  f.Add("jwt-no-url", "JWT");
  f.Add("jwt-no-manager", "JWT")->jwt_config = xrm::WorkloadConnectionJWTConfig{"https://idp/jwks", {}};
  f.Add("static-no-jwks", "JWT_STATIC")->jwt_config = xrm::WorkloadConnectionJWTConfig{};
  f.Add("apikey", "API_KEY");
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"other", "no factory registered for connection type: jwt"},
      {"jwt-no-url",
       "failed to create workload authenticator for connection 'acme/jwt-no-url': invalid "
       "configuration: missing JWKS URL"},
      {"jwt-no-manager",
       "failed to create workload authenticator for connection 'acme/jwt-no-manager': "
       "JWKSManager not found in authenticator utils"},
      {"static-no-jwks",
       "failed to create workload authenticator for connection 'acme/static-no-jwks': invalid "
       "configuration: missing inline JWKS for JWT_STATIC connection"},
      {"apikey",
       "failed to create workload authenticator for connection 'acme/apikey': APIKeyHashCache not "
       "found in authenticator utils"},
  };
  for (const auto& c : cases) {
    auto r = f.Resolve(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(errors::FindInternalCode(r.error())) << c.name;
  }
}

TEST(DefaultAuthenticatorResolver, UnknownConnectionCarriesTheCachesCode) {
  Fixture f;
  auto r = f.Resolve("missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "failed to get/load workload connection 'acme/missing': workload connection not found: "));
  EXPECT_EQ(errors::FindInternalCode(r.error()), errors::kWorkloadConnectionNotFound);
}

TEST(DefaultAuthenticatorResolver, StaticSetIsUsedEvenWithAURLAndEachRequestGetsItsOwn) {
  Fixture f;
  auto c = f.Add("static", "JWT_STATIC");
  c->jwt_config = xrm::WorkloadConnectionJWTConfig{"https://idp/jwks",
                                                   xrm::WorkloadConnectionJWTConfigJwks{{EdKey()}}};
  auto a = f.Resolve("static");
  auto b = f.Resolve("static");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->GetConfig(), c);
}

TEST(DefaultAuthenticatorResolver, AWSIAMIsBuiltFromTheAnswer) {
  Fixture f;
  f.Add("aws", "AWS_IAM")->aws_iam_config = xrm::WorkloadConnectionAWSIAMConfig{"123456789012"};
  auto a = f.Resolve("aws");
  ASSERT_TRUE(a) << a.error().Message();
}

}  // namespace
}  // namespace brenvix::authenticator
