#include "token-issuer/authenticator/apikey/cache_adapter.h"

#include <gtest/gtest.h>

#include "token-issuer/authenticator/apikey/test_keys.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::apikey {
namespace {

// The real hash cache behind the authenticator: the key's credential id and
// the connection's ids reach the loader, and a second request is served from
// the cache.
TEST(CacheAdapterTest, AuthenticatorLoadsThroughTheHashCache) {
  testing::Signer signer;
  APIKey key = signer.Make(1);
  const std::vector<unsigned char> pepper(32, 0x22);
  std::vector<std::string> loads;
  auto loader = [&](const Context&, const std::string& team, const std::string& wc,
                    const std::string& cred, const std::string&) {
    loads.push_back(team + "|" + wc + "|" + cred);
    auto m = std::make_shared<xrm::WorkloadConnectionAPIKeyValidationMetadata>();
    m->Id = "wak-1";
    m->SecretHashVersion = 2;  // not the key's version: the secret is not compared
    m->SecretHash = "AAAA";
    auto r = std::make_shared<tokenissuer::models::APIKeyHashRecord>();
    r->metadata = std::move(m);
    return cache::APIKeyHashUpdateResult{std::move(r), std::nullopt};
  };
  cache::CacheConfig cc = cache::CacheConfig{}
                              .WithMaxItems(10)
                              .WithCacheExpiration(std::chrono::minutes(5))
                              .WithMaxWorkers(2)
                              .WithUpdateTimeout(std::chrono::seconds(1))
                              .WithMaxUpdateTimeout(std::chrono::seconds(5));
  auto hc = cache::APIKeyHashCache::NewAPIKeyHashCache(Context::Background(), cc, loader);
  ASSERT_TRUE(hc.has_value()) << hc.error().Message();
  auto cfg = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
  cfg->WorkloadConnectionId = "wc-7";
  cfg->WorkloadIdentityClaim = "sub";
  auto a = Authenticator::NewAuthenticator("team-z", signer.PublicSet(), pepper, FromHashCache(*hc),
                                           cfg);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  for (int i = 0; i < 2; ++i) {
    auto d = (*a)->AuthenticateAndExtractFields(Context::Background(), IdentityDocument(key));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), "api key secret mismatch");
  }
  EXPECT_EQ(loads, std::vector<std::string>{"team-z|wc-7|a0a1a2a3a4a5a6a7"});
  EXPECT_EQ(FromHashCache(nullptr), nullptr);
}

}  // namespace
}  // namespace brenvix::authenticator::apikey
