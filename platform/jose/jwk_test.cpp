#include "platform/jose/jwk.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

using nlohmann::json;

// RFC 7517 A.1's P-256 point, good to build variants from.
constexpr char kX[] = "MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4";
constexpr char kY[] = "4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM";
constexpr char kD[] = "870MB6gfuTJ4HtUnUvYMyJpr5eUZNP4Bk43bVdj3eAE";

TEST(Jwk, MalformedKeysFailByName) {
  auto ec = [](std::string extra) {
    return fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}","y":"{}"{}}})", kX, kY, extra);
  };
  struct Case {
    std::string json;
    JoseStatus status;
  };
  const Case cases[] = {
      {"", JoseStatus::kJwkBadJson},
      {"[]", JoseStatus::kJwkBadJson},
      {"{}", JoseStatus::kJwkUnsupportedKeyType},
      {R"({"kty":"DSA"})", JoseStatus::kJwkUnsupportedKeyType},
      {R"({"kty":7})", JoseStatus::kJwkBadMember},
      {ec(R"(,"kid":5)"), JoseStatus::kJwkBadMember},
      {ec(R"(,"alg":["ES256"])"), JoseStatus::kJwkBadMember},
      {R"({"kty":"EC","crv":"P-256K","x":"AA","y":"AA"})", JoseStatus::kJwkUnsupportedCurve},
      {R"({"kty":"EC","crv":"Ed25519","x":"AA","y":"AA"})", JoseStatus::kJwkUnsupportedCurve},
      {R"({"kty":"OKP","crv":"X25519","x":"AA"})", JoseStatus::kJwkUnsupportedCurve},
      {fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}"}})", kX), JoseStatus::kJwkBadMember},
      {fmt::format(R"({{"kty":"EC","crv":"P-384","x":"{}","y":"{}"}})", kX, kY),
       JoseStatus::kJwkBadMember},
      {fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}","y":"{}"}})", kX, kX),
       JoseStatus::kJwkInvalidKey},
      {ec(R"(,"d":"AAAA")"), JoseStatus::kJwkBadMember},
      {ec(R"(,"d":"AQ")"), JoseStatus::kJwkBadMember},
      // A private scalar that belongs to another point.
      {fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}","y":"{}","d":"{}"}})", kX, kY,
                   "VEmDZpDXXK8p8N0Cndsxs924q6nS1RXFASRl6BfUqdw"),
       JoseStatus::kJwkInvalidKey},
      {fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}!","y":"{}"}})", kX, kY),
       JoseStatus::kJwkBadMember},
      {R"({"kty":"RSA","e":"AQAB"})", JoseStatus::kJwkBadMember},
      {R"({"kty":"RSA","n":"","e":"AQAB"})", JoseStatus::kJwkBadMember},
      {R"({"kty":"RSA","n":"AQAB","e":"AQAB","p":"AQ"})", JoseStatus::kJwkBadMember},
      // A bare private exponent does not excuse a public half that is no key
      // (an even modulus): the public form would be handed out.
      {fmt::format(R"({{"kty":"RSA","n":"w1{}A","e":"AQAB","d":"AQAB"}})", std::string(339, 'V')),
       JoseStatus::kJwkInvalidKey},
      {R"({"kty":"OKP","crv":"Ed25519","x":"AAAA"})", JoseStatus::kJwkBadMember},
      // RFC 8037's public key with another key's seed.
      {R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","d":"VEmDZpDXXK8p8N0Cndsxs924q6nS1RXFASRl6BfUqdw"})",
       JoseStatus::kJwkInvalidKey},
      {R"({"kty":"oct","k":""})", JoseStatus::kJwkBadMember},
      {R"({"kty":"oct"})", JoseStatus::kJwkBadMember},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ParseJwk(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), c.status) << r.error().Message();
  }
  // The error names what is wrong, never the private value.
  auto r = ParseJwk(ec(R"(,"d":"AAAA")"));
  EXPECT_EQ(r.error().Message().find("AAAA"), std::string::npos);
}

TEST(Jwk, PublicJsonHasOnlyPublicMembers) {
  auto priv = ParseJwk(fmt::format(
      R"({{"kty":"EC","crv":"P-256","x":"{}","y":"{}","d":"{}","kid":"k","use":"enc","alg":"ECDH-ES","key_ops":["deriveKey"],"x5t":"abc"}})",
      kX, kY, kD));
  ASSERT_TRUE(priv) << priv.error().Message();
  json pub = json::parse(*priv->PublicJson());
  EXPECT_EQ(pub, json({{"alg", "ECDH-ES"},
                       {"crv", "P-256"},
                       {"kid", "k"},
                       {"kty", "EC"},
                       {"use", "enc"},
                       {"x", kX},
                       {"y", kY}}));
  // Generated keys: no kid, alg or use; private members never written.
  for (auto key : {GenerateEd25519(), GenerateEc(Curve::kP521), GenerateRsa(2048)}) {
    ASSERT_TRUE(key);
    json j = json::parse(*key->PublicJson());
    for (const char* m : {"d", "p", "q", "dp", "dq", "qi", "k", "kid", "alg", "use"})
      EXPECT_FALSE(j.contains(m)) << m;
    // What we write reads back as the same public key.
    auto again = ParseJwk(j.dump());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(again->HasPrivate());
    EXPECT_EQ(*again->PublicJson(), j.dump());
    EXPECT_EQ(*key->PublicKey().PublicJson(), j.dump());
    EXPECT_FALSE(key->PublicKey().HasPrivate());
  }
  EXPECT_EQ(GenerateEc(Curve::kP521)->Bits(), 521);
  // P-521 coordinates keep their leading zero bytes: 66 bytes, 88 characters.
  for (int i = 0; i < 8; ++i) {
    json j = json::parse(*GenerateEc(Curve::kP521)->PublicJson());
    EXPECT_EQ(j["x"].get<std::string>().size(), 88u);
    EXPECT_EQ(j["y"].get<std::string>().size(), 88u);
  }
}

// A public RSA key whose exponent or modulus is no key's is refused; its
// untouched form is read.
TEST(Jwk, RsaPublicKeyOfTheWrongShapeIsRefused) {
  auto key = GenerateRsa(2048);
  ASSERT_TRUE(key) << key.error().Message();
  json pub = json::parse(*key->PublicJson());
  ASSERT_TRUE(ParseJwk(pub.dump())) << pub.dump();
  std::string n = pub["n"].get<std::string>();
  std::string even_n = n;
  even_n.back() = 'A';  // the last base64url digit holds the lowest bits
  const struct {
    const char* member;
    std::string value;
  } cases[] = {{"e", "AQ"}, {"e", "Ag"}, {"e", "AQAA"}, {"n", even_n}};
  for (const auto& c : cases) {
    json bad = pub;
    bad[c.member] = c.value;
    SCOPED_TRACE(bad.dump());
    auto r = ParseJwk(bad.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwkInvalidKey) << r.error().Message();
  }
}

// RSA private keys with their CRT set, as other implementations write them,
// are read in interop_test.cpp (the oracles' own keys).

}  // namespace
}  // namespace brenvix::jose
