// Encrypt against the team vault's key set, each result decrypted by an
// independent JOSE implementation (Python joserfc).
#include "client/xrm/encrypt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/xrm/test_support.h"
#include "platform/core/base64.h"
#include "platform/jose/oracle.h"

namespace xrm {
namespace {

using nlohmann::json;
using testing::ClientFor;
using testing::FakeServer;
using testing::JsonAnswer;
using testing::RecordedRequest;
namespace oracle = brenvix::jose::testing;

// Key pairs made by the oracle: private halves stay in the test, public
// halves (with "kid" and "alg") go into the vault's key set.
struct KeyPair {
  json priv;
  json pub;
};

// Sends one "keygen" operation per request in a single oracle run and keeps the order of the
// results, so element i belongs to requests[i]. If the run fails, the failure is recorded and the
// vector is empty; callers must check the size before they index it.
std::vector<KeyPair> MakeKeys(const std::vector<json>& requests) {
  json ops = json::array();
  // Taken by value, because "op" is added to the copy and the caller's requests are const.
  for (json s : requests) {
    s["op"] = "keygen";
    ops.push_back(s);
  }
  auto out = oracle::RunOracle(oracle::Oracle::kPython, json{{"ops", ops}}.dump());
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  std::vector<KeyPair> keys;
  if (!out) return keys;
  json parsed = json::parse(*out);
  for (const json& r : parsed["results"]) keys.push_back({r["private"], r["public"]});
  return keys;
}

// An empty kid or alg leaves the member out instead of writing an empty string, which is how the
// cases get keys without them. The key is a copy, so one oracle pair can serve several cases under
// different labels.
json WithMembers(json key, const std::string& kid, const std::string& alg) {
  if (!kid.empty()) key["kid"] = kid;
  if (!alg.empty()) key["alg"] = alg;
  return key;
}

// The "protected" member is JSON in unpadded base64url. If it can't be decoded, "{}" is parsed
// instead, so the test goes on and fails on the missing members.
json ProtectedHeader(const std::string& flattened) {
  json jwe = json::parse(flattened);
  auto raw = brenvix::base64::Decode(jwe["protected"].get<std::string>(), brenvix::base64::kRawUrl);
  EXPECT_TRUE(raw.has_value());
  return json::parse(raw.value_or("{}"));
}

class EncryptTest : public ::testing::Test {
 protected:
  // Public halves only, made here: for the cases that decrypt nothing.
  static json LocalPublicKey(brenvix::Result<brenvix::jose::Jwk> key) {
    EXPECT_TRUE(key.has_value());
    return json::parse(key->PublicJson().value_or("{}"));
  }

  std::shared_ptr<APIClient> Client() {
    return ClientFor(server_, {WithBVXToken("bvx"), WithTeamName("acme")});
  }

  // Decrypts every message in one run of the oracle.
  std::vector<std::string> DecryptAll(const json& ops) {
    // Results are matched to operations by position. A failed run gives a single text, which the
    // caller's size check catches and prints; a failed decryption puts its reason in its own slot,
    // so the comparison with the secret shows it.
    auto out = oracle::RunOracle(oracle::Oracle::kPython, json{{"ops", ops}}.dump());
    if (!out) return {"oracle failed: " + out.error().Message()};
    std::vector<std::string> texts;
    json parsed = json::parse(*out);
    for (const json& r : parsed["results"]) {
      texts.push_back(r["ok"].get<bool>() ? r["plaintext"].get<std::string>()
                                          : "decrypt failed: " + r["error"].get<std::string>());
    }
    return texts;
  }

  // The server's handler reads jwks_ and status_ at each request, so a test changes the next
  // answer by assigning to them. They are declared before server_ so that they are destroyed after
  // it, as the handler uses them through `this`.
  std::string jwks_ = R"({"keys":[]})";
  int status_ = 200;
  FakeServer server_{[this](const RecordedRequest& r) {
    // Another path gets a 404, so a wrongly built URL shows up as a failed Encrypt.
    if (r.Path() != "/v1/teams/acme/vault/jwks.json") return JsonAnswer(404, R"({"message":"x"})");
    return JsonAnswer(status_, jwks_);
  }};
};

// Each case serves its own key set, encrypts and checks the header and members of the result.
// Decryption waits until after the loop, so that one oracle run covers all the cases.
TEST_F(EncryptTest, ChoosesByRankAndDecryptsElsewhere) {
  struct Case {
    std::string name;
    std::vector<json> set;
    std::string want_kid;
    std::size_t want_private;  // index into the oracle pairs
    std::string want_alg;
  };
  // Pairs made by the oracle, whose private halves decrypt the results.
  const std::vector<KeyPair> k = MakeKeys({{{"kty", "RSA"}},
                                           {{"kty", "EC"}, {"crv", "P-256"}},
                                           {{"kty", "EC"}, {"crv", "P-256"}},
                                           {{"kty", "EC"}, {"crv", "P-384"}},
                                           {{"kty", "EC"}, {"crv", "P-521"}}});
  // The cases index k up to 4, so a failed key generation has to stop the test here.
  ASSERT_EQ(k.size(), 5u);
  std::vector<Case> cases = {
      {"rank ties keep the earliest",
       {WithMembers(k[0].pub, "rsa", "RSA-OAEP-256"),
        WithMembers(k[1].pub, "first", "ECDH-ES+A128KW"),
        WithMembers(k[2].pub, "second", "ECDH-ES+A128KW")},
       "first",
       1,
       "ECDH-ES+A128KW"},
      {"lower rank wins later",
       {WithMembers(k[1].pub, "direct", "ECDH-ES"),
        WithMembers(k[4].pub, "wrapped", "ECDH-ES+A256KW")},
       "wrapped",
       4,
       "ECDH-ES+A256KW"},
      {"unranked skipped",
       {WithMembers(k[1].pub, "plain", ""), WithMembers(k[3].pub, "a192", "ECDH-ES+A192KW"),
        WithMembers(k[0].pub, "rsa", "RSA-OAEP-256")},
       "a192",
       3,
       "ECDH-ES+A192KW"},
      {"rsa alone", {WithMembers(k[0].pub, "rsa", "RSA-OAEP-256")}, "rsa", 0, "RSA-OAEP-256"},
      {"direct agreement", {WithMembers(k[2].pub, "", "ECDH-ES")}, "", 2, "ECDH-ES"},
  };
  auto client = Client();
  // Quotes, markup characters and a two-byte UTF-8 letter show that the bytes come back unchanged
  // through JSON and encryption.
  const std::string secret = "s3cret value \"quoted\" <&> \xc3\xa9";
  json ops = json::array();
  for (const Case& c : cases) {
    jwks_ = json{{"keys", c.set}}.dump();
    auto enc = client->Encrypt(secret);
    ASSERT_TRUE(enc.has_value()) << c.name << ": " << enc.error().Message();
    json header = ProtectedHeader(enc->Payload);
    EXPECT_EQ(header["alg"], c.want_alg) << c.name;
    EXPECT_EQ(header["enc"], "A256GCM") << c.name;
    // A key without "kid" must give a header without one, not an empty "kid".
    if (c.want_kid.empty()) {
      EXPECT_FALSE(header.contains("kid")) << c.name;
    } else {
      EXPECT_EQ(header["kid"], c.want_kid) << c.name;
    }
    // The ECDH-ES algorithms send an ephemeral public key in "epk"; RSA-OAEP-256 has none.
    EXPECT_EQ(header.contains("epk"), c.want_alg != "RSA-OAEP-256") << c.name;
    json flattened = json::parse(enc->Payload);
    // With plain ECDH-ES the agreed key encrypts the content directly, so there is no wrapped key
    // to send.
    EXPECT_EQ(flattened.contains("encrypted_key"), c.want_alg != "ECDH-ES") << c.name;
    for (const char* m : {"protected", "iv", "ciphertext", "tag"}) {
      EXPECT_TRUE(flattened.contains(m)) << c.name << " " << m;
    }
    ops.push_back({{"op", "decrypt"},
                   {"alg", c.want_alg},
                   {"enc", "A256GCM"},
                   {"jwk", k[c.want_private].priv},
                   {"jwe", enc->Payload}});
  }
  std::vector<std::string> plain = DecryptAll(ops);
  // Checked before indexing; after a failed oracle run plain[0] holds the reason.
  ASSERT_EQ(plain.size(), cases.size()) << (plain.empty() ? "" : plain[0]);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(plain[i], secret) << cases[i].name;
}

// Covers the stages at which a key set can fail: no keys at all, keys without a ranked "alg"
// (absent, or "A256KW", which isn't in the table), and a set that can't be parsed.
TEST_F(EncryptTest, NoUsableKeyIsAnError) {
  auto client = Client();
  struct Case {
    std::string jwks;
    std::string want;
  };
  json ec = LocalPublicKey(brenvix::jose::GenerateEc(brenvix::jose::Curve::kP256));
  // An RSA key labelled with the algorithm of rank 1: the choice looks at "alg" alone and not at
  // the key type.
  json rsa_as_ecdh =
      WithMembers(LocalPublicKey(brenvix::jose::GenerateRsa(2048)), "odd", "ECDH-ES+A256KW");
  std::vector<Case> cases = {
      {R"({})", "can't find the public key from the JWKS"},
      {R"({"keys":[]})", "can't find the public key from the JWKS"},
      {R"({"keys":null})", "can't find the public key from the JWKS"},
      {json{{"keys", {WithMembers(ec, "k", "")}}}.dump(),
       "can't find the preferred key from the JWKS"},
      {json{{"keys", {WithMembers(ec, "k", "A256KW")}}}.dump(),
       "can't find the preferred key from the JWKS"},
      {R"({"keys":[{"kty":"EC","crv":"P-256","x":"bm90IGEgcG9pbnQ","y":"bm90","alg":"ECDH-ES"}]})",
       "could not read the vault key-set answer as a JSON Web Key set: "},
  };
  for (const Case& c : cases) {
    jwks_ = c.jwks;
    auto enc = client->Encrypt("secret");
    ASSERT_FALSE(enc.has_value()) << c.jwks;
    // Compared as a prefix, since the last case's text goes on with the parser's own detail.
    EXPECT_TRUE(enc.error().Message().starts_with(c.want)) << enc.error().Message();
  }
  // Chosen by rank, then refused by the JOSE layer.
  jwks_ = json{{"keys", {rsa_as_ecdh}}}.dump();
  auto refused = client->Encrypt("secret");
  EXPECT_FALSE(refused.has_value());
}

// An error status keeps the server's message and its APIError payload, while a success status
// other than 200 is reported by number.
TEST_F(EncryptTest, KeySetCallFailures) {
  auto client = Client();
  status_ = 409;
  jwks_ = R"({"message":"vault locked"})";
  auto locked = client->Encrypt("secret");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().Message(), "vault locked");
  ASSERT_NE(locked.error().As<APIError>(), nullptr);

  status_ = 202;
  // With status 200 this body would give "can't find the public key from the JWKS"; the text
  // expected below shows that the status is checked first.
  jwks_ = R"({"keys":[]})";
  auto accepted = client->Encrypt("secret");
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().Message(),
            "call to " + server_.BaseUrl() +
                "/v1/teams/acme/vault/jwks.json resulted in status of 202, expected a 200");
  // back() is the latest request, the one answered with 202.
  EXPECT_EQ(server_.Requests().back().Header("Accept"), "application/json");
  EXPECT_EQ(server_.Requests().back().Header("X-BVX-Token"), "bvx");
}

TEST(EncryptedStringTest, WrittenAsAJsonString) {
  EncryptedString s{R"({"protected":"a<b","iv":"c"})"};
  auto j = s.MarshalJSON();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, R"("{\"protected\":\"a\u003cb\",\"iv\":\"c\"}")");
}

}  // namespace
}  // namespace xrm
