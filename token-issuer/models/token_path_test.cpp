/*
 * Checks that null records read as empty, that a stored max-age comes back unchanged, and that
 * authentication details keep the kinds of their values.
 */
#include "token-issuer/models/token_path.h"

#include <gtest/gtest.h>

namespace brenvix::tokenissuer::models {
namespace {

using namespace std::chrono_literals;

TEST(TokenPathRecords, AbsentRecordsReadAsEmpty) {
  // The cast picks the overload; a bare nullptr would be ambiguous between the two record types.
  EXPECT_EQ(GetETag(static_cast<const WorkloadConnection*>(nullptr)), "");
  EXPECT_EQ(GetETag(static_cast<const APIKeyHashRecord*>(nullptr)), "");
  EXPECT_EQ(GetIdentity(nullptr), "");
  EXPECT_TRUE(GetFields(nullptr).empty());
  EXPECT_EQ(GetCedarPolicy(nullptr), "");
  EXPECT_EQ(GetJwksUrl(nullptr), "");
  EXPECT_EQ(GetId(nullptr), "");
  EXPECT_FALSE(GetClaims(nullptr));
  EXPECT_EQ(xrm::WorkloadConnectionJWTConfig{}.GetJwksUrl(), "");
  xrm::WorkloadConnectionAPIKeyValidationMetadata no_claims;
  no_claims.Claims.emplace();  // held by reference, the reference empty
  EXPECT_FALSE(GetClaims(&no_claims));
}

TEST(TokenPathRecords, MaxAgeIsReportedExactlyAsStored) {
  // Zero and -1s must pass through untouched, because it is the cache that replaces them with its
  // default.
  for (Duration ttl : {Duration(300s), Duration(0s), Duration(-1s)}) {
    WorkloadConnection wc;
    wc.ttl = ttl;
    wc.etag = "\"v1\"";
    EXPECT_EQ(wc.GetCacheMaxAge(), ttl);
    EXPECT_EQ(GetETag(&wc), "\"v1\"");
    APIKeyHashRecord rec{nullptr, "e", ttl};
    EXPECT_EQ(rec.GetCacheMaxAge(), ttl);
  }
  // A JWT connection carries no API-key material.
  WorkloadConnection jwt;
  // Just the type is set, so the two fields checked below show their defaults: a null key set and
  // no secret bytes.
  jwt.issuer_response = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>(
      xrm::WorkloadConnectionBecomeIssuerResponse{.WorkloadConnectionType = "JWT"});
  EXPECT_EQ(jwt.public_key_set, nullptr);
  EXPECT_TRUE(jwt.secret_hash_key.empty());
}

TEST(TokenPathRecords, AuthDetailsKeepValueKinds) {
  WorkloadAuthDetails d;
  d.identity = "spiffe://x";
  d.fields.emplace("sub", json::Value::String("abc"));
  d.fields.emplace("n", json::Value::Int(3));
  EXPECT_EQ(GetIdentity(&d), "spiffe://x");
  // Asserted first, so that the lookup of "n" below does not dereference the end of an empty map.
  ASSERT_EQ(GetFields(&d).size(), 2u);
  EXPECT_EQ(GetFields(&d).find("n")->second.kind(), json::Value::Kind::kInt);
}

}  // namespace
}  // namespace brenvix::tokenissuer::models
