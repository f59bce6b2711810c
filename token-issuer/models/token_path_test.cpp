#include "token-issuer/models/token_path.h"

#include <gtest/gtest.h>

namespace brenvix::tokenissuer::models {
namespace {

using namespace std::chrono_literals;

TEST(TokenPathRecords, AbsentRecordsReadAsEmpty) {
  EXPECT_EQ(GetETag(static_cast<const WorkloadConnection*>(nullptr)), "");
  EXPECT_EQ(GetETag(static_cast<const APIKeyHashRecord*>(nullptr)), "");
  EXPECT_EQ(GetIdentity(nullptr), "");
  EXPECT_TRUE(GetFields(nullptr).empty());
  EXPECT_EQ(xrm::GetCedarPolicy(nullptr), "");
  EXPECT_EQ(xrm::GetJwksUrl(nullptr), "");
  EXPECT_EQ(xrm::GetId(nullptr), "");
  EXPECT_FALSE(xrm::GetClaims(nullptr));
  EXPECT_EQ(xrm::WorkloadConnectionJWTConfig{}.GetJwksUrl(), "");
}

TEST(TokenPathRecords, MaxAgeIsReportedExactlyAsStored) {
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
  jwt.issuer_response = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>(
      xrm::WorkloadConnectionBecomeIssuerResponse{.workload_connection_type = "JWT"});
  EXPECT_EQ(jwt.public_key_set, nullptr);
  EXPECT_TRUE(jwt.secret_hash_key.empty());
}

TEST(TokenPathRecords, AuthDetailsKeepValueKinds) {
  WorkloadAuthDetails d;
  d.identity = "spiffe://x";
  d.fields.emplace("sub", json::Value::String("abc"));
  d.fields.emplace("n", json::Value::Int(3));
  EXPECT_EQ(GetIdentity(&d), "spiffe://x");
  ASSERT_EQ(GetFields(&d).size(), 2u);
  EXPECT_EQ(GetFields(&d).find("n")->second.kind(), json::Value::Kind::kInt);
}

TEST(SdkStandins, InlineKeySetWritesOnlySetMembers) {
  xrm::WorkloadConnectionJWTConfigJwks set;
  xrm::RawJSONWebKey ed;
  ed.Kty = "OKP";
  ed.Crv = "Ed25519";
  ed.X = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  ed.Kid = "";
  xrm::RawJSONWebKey rsa;
  rsa.Kty = "RSA";
  rsa.N = "0vx7";
  rsa.E = "AQAB";
  rsa.X5tS256 = "thumb";
  rsa.X5c = std::vector<std::string>{"MIIC"};
  set.keys = {ed, rsa};
  EXPECT_EQ(
      xrm::ToJSON(set),
      R"({"keys":[{"kty":"OKP","kid":"","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"},)"
      R"({"kty":"RSA","n":"0vx7","e":"AQAB","x5t#S256":"thumb","x5c":["MIIC"]}]})");
  EXPECT_EQ(xrm::ToJSON(xrm::WorkloadConnectionJWTConfigJwks{}), R"({"keys":[]})");
}

}  // namespace
}  // namespace brenvix::tokenissuer::models
