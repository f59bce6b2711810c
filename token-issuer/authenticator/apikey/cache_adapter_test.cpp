/*
 * Runs the authenticator on top of the real hash cache, joined by FromHashCache, with a lambda
 * standing in for the product as loader. Keys are passed as already parsed documents, so
 * extraction is not exercised here. Each scenario sends the same key twice and counts the loader's
 * calls, which shows whether the first answer was kept. The first test covers the ids handed to
 * the loader and the second how a record's status affects the outcome.
 */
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
  // Captures loads by reference, so that vector has to be declared before the cache that keeps the
  // loader. The last string argument is not needed and left unnamed.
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
  // The first round loads the record and the second finds it held. The refusal comes from the
  // authenticator's comparison, after the lookup succeeded, so it does not drop the record from
  // the cache.
  for (int i = 0; i < 2; ++i) {
    auto d = (*a)->AuthenticateAndExtractFields(Context::Background(), IdentityDocument(key));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), "api key secret mismatch");
  }
  // One entry for two requests; a second load would add an equal entry and fail the comparison.
  EXPECT_EQ(loads, std::vector<std::string>{"team-z|wc-7|a0a1a2a3a4a5a6a7"});
  EXPECT_EQ(FromHashCache(nullptr), nullptr);
}

// A key whose record says it is revoked gets the answer of a key the product
// does not know, whichever hash version it presents; active and rotating
// keys are accepted by either version.
TEST(CacheAdapterTest, RevokedKeyIsRefusedAsAnUnknownOne) {
  namespace ec = tokenissuer::errors;
  testing::Signer signer;
  const APIKey key = signer.Make(7);
  const std::vector<unsigned char> pepper(32, 0x22);
  const std::string good = testing::HashB64(pepper, key.Secret);
  const std::string other = testing::HashB64(pepper, signer.Make(7, 0x01).Secret);
  struct Case {
    std::string name;
    std::string status;    // empty: the product does not know the key
    bool current_version;  // the key's secret is the record's current one
    bool accepted;
  };
  // For the unknown key the current_version value has no effect, as the loader returns before
  // reading it.
  const Case cases[] = {
      {"unknown", "", true, false},
      {"active, current hash", "ACTIVE", true, true},
      {"active, next hash", "ACTIVE", false, true},
      {"rotating, current hash", "ROTATING", true, true},
      {"rotating, next hash", "ROTATING", false, true},
      {"revoked, current hash", "REVOKED", true, false},
      {"revoked, next hash", "REVOKED", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counter, loader and cache are new for each case, so no case is served a record loaded by an
    // earlier one.
    int loads = 0;
    auto loader = [&](const Context&, const std::string&, const std::string&, const std::string&,
                      const std::string&) {
      ++loads;
      if (c.status.empty()) {
        return cache::APIKeyHashUpdateResult{
            nullptr, ec::kAPIKeyNotFound.With("BVX client returned api key not found")};
      }
      auto m = std::make_shared<xrm::WorkloadConnectionAPIKeyValidationMetadata>();
      m->Id = "wak-1";
      m->Status = xrm::WorkloadConnectionAPIKeyStatus(c.status);
      // The hash stored for version 7, the key's own, is the good one in both layouts: current 7
      // with next 8, or current 6 with next 7. The secret would therefore match either way, and
      // the status alone separates accepted from revoked.
      m->SecretHashVersion = c.current_version ? 7 : 6;
      m->SecretHash = c.current_version ? good : other;
      m->NextSecretHashVersion = c.current_version ? 8 : 7;
      m->NextSecretHash = c.current_version ? other : good;
      auto r = std::make_shared<tokenissuer::models::APIKeyHashRecord>();
      r->metadata = std::move(m);
      return cache::APIKeyHashUpdateResult{std::move(r), std::nullopt};
    };
    auto hc = cache::APIKeyHashCache::NewAPIKeyHashCache(Context::Background(),
                                                         cache::NewWCCacheConfig(), loader)
                  .value();
    auto cfg = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
    cfg->WorkloadConnectionId = "wc-7";
    cfg->WorkloadIdentityClaim = "sub";
    auto a = Authenticator::NewAuthenticator("team-z", signer.PublicSet(), pepper,
                                             FromHashCache(hc), cfg)
                 .value();
    // The second round tells a held record from one that is loaded again.
    for (int i = 0; i < 2; ++i) {
      auto d = a->AuthenticateAndExtractFields(Context::Background(), IdentityDocument(key));
      if (c.accepted) {
        ASSERT_TRUE(d.has_value()) << d.error().Message();
        EXPECT_EQ(d->identity, "wak-1");
        continue;
      }
      ASSERT_FALSE(d.has_value());
      auto code = ec::FindInternalCode(d.error());
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(code->code(), 2121);
      EXPECT_EQ(code->Status(), 404);
      // An unknown and a revoked key must give the same code, status and text, so the caller
      // cannot tell which it was.
      EXPECT_EQ(code->Error(), "api key not found");
      // GetCurrent must look without loading, or the count of two loads checked below would be
      // exceeded.
      EXPECT_FALSE(hc->GetCurrent({"team-z", "wc-7", key.CredentialID()}));
    }
    // Neither an unknown nor a revoked key is held: each request asks again.
    EXPECT_EQ(loads, c.accepted ? 1 : 2);
  }
}

}  // namespace
}  // namespace brenvix::authenticator::apikey
