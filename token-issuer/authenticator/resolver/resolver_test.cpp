#include "token-issuer/authenticator/resolver/resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/core/json_reader.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"
#include "platform/jose/testing/unreadable_keys.h"
#include "token-issuer/authenticator/jwt/jwks_manager.h"
#include "token-issuer/authenticator/jwt/test_keyset_server.h"
#include "token-issuer/authenticator/jwt/test_log.h"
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
    c->WorkloadConnectionType = std::move(type);
    c->WorkloadIdentityClaim = "sub";
    configs[name] = c;
    return c;
  }
  Result<RequestAuthenticator> Resolve(const std::string& name, AuthenticatorUtils utils = {}) {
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

// The refusal of connection acme/jwt while its URL has no registration.
std::string NotRegistered(const std::string& url) {
  return "failed to create workload authenticator for connection 'acme/jwt': failed to get "
         "cached JWKS set: JWKS URL not registered: " +
         url;
}

TEST(DefaultAuthenticatorResolver, FactoryRefusalsNameTheirCause) {
  Fixture f;
  f.Add("other", "jwt");  // types are exact text
  f.Add("jwt-no-url", "JWT");
  f.Add("jwt-no-manager", "JWT")->JwtConfig =
      xrm::WorkloadConnectionJWTConfig{"https://idp/jwks", {}};
  f.Add("static-no-jwks", "JWT_STATIC")->JwtConfig = xrm::WorkloadConnectionJWTConfig{};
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
  c->JwtConfig = xrm::WorkloadConnectionJWTConfig{
      "https://idp/jwks", xrm::WorkloadConnectionJWTConfigJwks{std::vector{EdKey()}}};
  auto a = f.Resolve("static");
  auto b = f.Resolve("static");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  EXPECT_NE(&*a, &*b);
  EXPECT_EQ(a->GetConfig(), c);
  // Each is the request's own: dropping one leaves the other whole.
  a = Fail(Error("dropped"));
  EXPECT_EQ(b->GetConfig(), c);
  tokenissuer::api::models::IssueRequest request;
  request.credential_type = "jwt";
  request.jwt = "a.b.c";
  EXPECT_TRUE(b->ExtractWorkloadIdentityDocument(Context::Background(), request));
}

// What depends on the record alone is made as the record enters the cache,
// not per request: a configuration changed behind the cached record's back
// (which no real record ever is) does not reach later requests.
TEST(DefaultAuthenticatorResolver, RecordsArePreparedOnceAsTheyEnterTheCache) {
  Fixture f;
  auto c = f.Add("static", "JWT_STATIC");
  c->JwtConfig = xrm::WorkloadConnectionJWTConfig{
      std::nullopt, xrm::WorkloadConnectionJWTConfigJwks{std::vector{EdKey()}}};
  auto first = f.Resolve("static");
  ASSERT_TRUE(first) << first.error().Message();
  xrm::RawJSONWebKey bad = EdKey();
  bad.Crv = "P-256";
  c->JwtConfig = xrm::WorkloadConnectionJWTConfig{
      std::nullopt, xrm::WorkloadConnectionJWTConfigJwks{std::vector{bad}}};
  auto later = f.Resolve("static");
  ASSERT_TRUE(later) << later.error().Message();
  // Both hand on what the record's preparation made, its tokens' header too.
  ASSERT_NE(first->TokenHeader(), nullptr);
  EXPECT_EQ(first->TokenHeader(), later->TokenHeader());
}

// The inline set goes to the key-set reader as the record writes it: one
// without its key list, or with a key that is no key, is refused there.
TEST(DefaultAuthenticatorResolver, InlineSetTheKeyReaderRefusesFailsTheFactory) {
  Fixture f;
  f.Add("no-keys", "JWT_STATIC")->JwtConfig =
      xrm::WorkloadConnectionJWTConfig{std::nullopt, xrm::WorkloadConnectionJWTConfigJwks{}};
  xrm::RawJSONWebKey bad = EdKey();
  bad.Crv = "P-256";
  f.Add("bad-key", "JWT_STATIC")->JwtConfig = xrm::WorkloadConnectionJWTConfig{
      std::nullopt, xrm::WorkloadConnectionJWTConfigJwks{std::vector{bad}}};
  for (const char* name : {"no-keys", "bad-key"}) {
    auto r = f.Resolve(name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Message().starts_with(
        fmt::format("failed to create workload authenticator for connection 'acme/{}': "
                    "failed to parse inline JWKS: ",
                    name)))
        << r.error().Message();
  }
}

// Providers publish keys this service cannot read beside their signing
// keys; an inline set holding them serves with the others, and names the
// ones left out once, as the record is prepared.
TEST(DefaultAuthenticatorResolver, InlineSetKeysThatCannotBeReadAreLeftOut) {
  jwt::testing::ProcessLogCapture log;

  // The provider's signing key after the keys of the fixture, as the
  // record carries them.
  auto good = jose::GenerateEd25519()->WithKeyId("good");
  const std::string published =
      jose::testing::WithUnreadableKeys(jose::JwkSet({good.PublicKey()}).PublicJson().value());
  xrm::WorkloadConnectionJWTConfigJwks inline_set;
  auto doc = json::ParseDocument(published);
  ASSERT_TRUE(doc && ReadJson(*doc, inline_set));

  Fixture f;
  auto c = f.Add("static", "JWT_STATIC");
  c->TeamId = "team-1";
  c->WorkloadConnectionId = "wc-1";
  c->JwtConfig = xrm::WorkloadConnectionJWTConfig{std::nullopt, std::move(inline_set)};
  auto identity = [&](const jose::Jwk& key) -> std::string {
    auto a = f.Resolve("static");
    if (!a) return a.error().Message();
    tokenissuer::api::models::IssueRequest request;
    request.credential_type = "jwt";
    request.jwt = jose::SignEdDSA(fmt::format(R"({{"alg":"EdDSA","kid":"{}"}})", key.KeyId()),
                                  R"({"sub":"wl-1"})", key)
                      .value();
    auto doc = a->ExtractWorkloadIdentityDocument(Context::Background(), request);
    if (!doc) return doc.error().Message();
    auto details = a->AuthenticateAndExtractFields(Context::Background(), *doc);
    if (details) return details->identity;
    if (errors::FindInternalCode(details.error()) == errors::kSigningKeyNotFound) return "2116";
    return details.error().Message();
  };
  EXPECT_EQ(identity(good), "wl-1");
  EXPECT_EQ(identity(good), "wl-1");
  // A token naming a key that was left out finds no key of that id.
  EXPECT_EQ(identity(jose::GenerateEd25519()->WithKeyId("x25519-enc")), "2116");

  auto named = log.WithMessage("inline key set: keys that cannot be read are left out");
  ASSERT_EQ(named.size(), 1u) << "once per record, not per request";
  EXPECT_EQ(named[0].level, logging::Level::kDebug);
  EXPECT_EQ(named[0].Text("component"), "JWTAuthenticator");
  EXPECT_EQ(named[0].Text("teamID"), "team-1");
  EXPECT_EQ(named[0].Text("wlConnID"), "wc-1");
  const std::string text = named[0].AllText();
  for (const char* want : {R"(key 0 (kid "x25519-enc"): jwk: unsupported curve "X25519")",
                           R"(key 1 (kid "secp256k1-sig"): jwk: unsupported curve "secp256k1")",
                           R"(key 2 (kid "ml-dsa-44"): jwk: unsupported key type "AKP")"}) {
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
  const nlohmann::json keys = nlohmann::json::parse(published)["keys"];
  for (const auto& key : keys) {
    for (const char* member : {"x", "y", "n"}) {
      if (!key.contains(member)) continue;
      EXPECT_EQ(text.find(key[member].get<std::string>()), std::string::npos);
    }
  }
}

// A JWT connection verifies with the managed set of its URL alone: an inline
// set beside the URL is no stand-in while the URL is not registered.
TEST(DefaultAuthenticatorResolver, JWTUsesOnlyTheManagedSetOfItsURL) {
  jwt::testing::KeySetServer server;
  auto key = jose::GenerateEd25519();
  ASSERT_TRUE(key);
  server.SetJson("/jwks",
                 jose::JwkSet({key->WithKeyId("managed").PublicKey()}).PublicJson().value());
  const std::string url = server.Url("/jwks");
  jwt::JWKSConfig config;
  config.HTTPWorkers = 1;
  config.RegisterTimeout = std::chrono::seconds(5);
  auto manager = jwt::JWKSManager::NewJWKSManager(Context::Background(), nullptr, config);
  ASSERT_TRUE(manager) << manager.error().Message();

  Fixture f;
  f.Add("jwt", "JWT")->JwtConfig = xrm::WorkloadConnectionJWTConfig{
      url, xrm::WorkloadConnectionJWTConfigJwks{std::vector{EdKey()}}};
  auto utils = NewAuthenticatorUtils(*manager, nullptr);
  auto r = f.Resolve("jwt", utils);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), NotRegistered(url));
  EXPECT_FALSE(errors::FindInternalCode(r.error()));

  ASSERT_TRUE((*manager)->GetOrRegisterJWKS(Context::Background(), url));
  auto a = f.Resolve("jwt", utils);
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE((*manager)->Shutdown(Context::Background()));
}

// The requests of a JWT connection share one authenticator made with the
// record, on the live set the manager registered as the record arrived: it
// verifies with the set as refreshed since, and once the URL is no longer
// registered a request is refused as the factory refuses it.
TEST(DefaultAuthenticatorResolver, JWTRequestsVerifyWithTheLiveSetWhileItIsRegistered) {
  jwt::testing::KeySetServer server;
  auto first = jose::GenerateEd25519()->WithKeyId("first");
  auto second = jose::GenerateEd25519()->WithKeyId("second");
  server.SetJson("/jwks", jose::JwkSet({first.PublicKey()}).PublicJson().value());
  const std::string url = server.Url("/jwks");
  FakeClock clock;
  jwt::JWKSConfig config;
  config.HTTPWorkers = 1;
  config.MinRefreshInterval = std::chrono::minutes(1);
  config.MaxRefreshInterval = std::chrono::minutes(1);
  config.RegisterTimeout = std::chrono::seconds(0);
  auto manager =
      jwt::JWKSManager::NewJWKSManager(Context::Background(), nullptr, config, {.clock = &clock});
  ASSERT_TRUE(manager) << manager.error().Message();

  Fixture f;
  f.cache->Subscribe(*manager, cache::IsJWTConnection);
  f.Add("jwt", "JWT")->JwtConfig = xrm::WorkloadConnectionJWTConfig{url, std::nullopt};
  const auto utils = NewAuthenticatorUtils(*manager, nullptr);
  auto identity = [&](RequestAuthenticator& a, const jose::Jwk& key) -> std::string {
    tokenissuer::api::models::IssueRequest request;
    request.credential_type = "jwt";
    request.jwt = jose::SignEdDSA(fmt::format(R"({{"alg":"EdDSA","kid":"{}"}})", key.KeyId()),
                                  R"({"sub":"wl-1"})", key)
                      .value();
    auto doc = a.ExtractWorkloadIdentityDocument(Context::Background(), request);
    if (!doc) return doc.error().Message();
    auto details = a.AuthenticateAndExtractFields(Context::Background(), *doc);
    return details ? details->identity : details.error().Message();
  };

  auto a = f.Resolve("jwt", utils);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(identity(*a, first), "wl-1");
  EXPECT_NE(identity(*a, second), "wl-1");

  // A refresh brings the second key to the same handle.
  server.SetJson("/jwks", jose::JwkSet({second.PublicKey()}).PublicJson().value());
  clock.Advance(std::chrono::minutes(1));
  EXPECT_TRUE(jwt::testing::Eventually([&] { return identity(*a, second) == "wl-1"; }));
  auto b = f.Resolve("jwt", utils);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(identity(*b, second), "wl-1");
  EXPECT_EQ(a->TokenHeader(), b->TokenHeader());

  // The record's reference given back: the URL is no longer registered.
  ASSERT_TRUE((*manager)->ReleaseJWKS(url));
  auto refused = f.Resolve("jwt", utils);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), NotRegistered(url));
  EXPECT_TRUE((*manager)->Shutdown(Context::Background()));
}

TEST(DefaultAuthenticatorResolver, AWSIAMIsBuiltFromTheAnswer) {
  Fixture f;
  f.Add("aws", "AWS_IAM")->AwsIamConfig = xrm::WorkloadConnectionAWSIAMConfig{"123456789012"};
  auto a = f.Resolve("aws");
  ASSERT_TRUE(a) << a.error().Message();
}

}  // namespace
}  // namespace brenvix::authenticator
