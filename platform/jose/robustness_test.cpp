// Randomly damaged inputs (fixed seed): nothing crashes, and nothing damaged
// passes as genuine.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/jose/jwe.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jwt.h"

namespace brenvix::jose {
namespace {

// Applies one to three random edits. The result can equal the input, for example when a character
// is replaced by itself or a copied run has length zero, so callers must allow for an undamaged
// string.
std::string Mutate(std::string s, std::mt19937& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.{}[]\":,= \\\x00\xff";
  std::uniform_int_distribution<int> op(0, 4);
  // Both bounds are inclusive: subtracting 2 stops at the last listed character and leaves out the
  // terminating zero, while the zero byte written in the list can still be drawn.
  std::uniform_int_distribution<std::size_t> ch(0, sizeof kAlphabet - 2);
  int edits = 1 + static_cast<int>(rng() % 3);
  // Stops once the string is empty, because the modulo below would then divide by zero.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    std::size_t at = rng() % s.size();
    switch (op(rng)) {
      case 0:
        s[at] = kAlphabet[ch(rng)];
        break;
      case 1:
        s.erase(at, 1);
        break;
      case 2:
        s.insert(at, 1, kAlphabet[ch(rng)]);
        break;
      case 3:
        // Cuts off the tail; position 0 empties the string and so ends the loop.
        s.resize(at);
        break;
      case 4:
        // Repeats up to 15 bytes in place; substr shortens the run at the end of the string.
        s.insert(at, s.substr(at, rng() % 16));
        break;
    }
  }
  return s;
}

TEST(Robustness, DamagedTokensNeverVerify) {
  // The seed fixes the edits, not the token, whose key is generated anew on every run.
  std::mt19937 rng(20261215);
  Jwk key = *GenerateEd25519();
  JwkSet set({key.PublicKey().WithKeyId("k")});
  const std::string token = *SignEdDSA(R"({"alg":"EdDSA","kid":"k"})",
                                       R"({"sub":"a","exp":4102444800,"aud":["x"]})", key);
  FakeClock clock;
  for (int i = 0; i < 3000; ++i) {
    std::string damaged = Mutate(token, rng);
    auto r = VerifyJwt(damaged, set, JwtValidation{&clock, {}, {"sub"}});
    if (r) {
      // Success is accepted only when the edits left the token as it was.
      EXPECT_EQ(damaged, token);
    }
  }
}

TEST(Robustness, DamagedMessagesNeverDecryptToSomethingElse) {
  std::mt19937 rng(7516);
  Jwk key = *GenerateEc(Curve::kP256);
  const std::string msg = *EncryptJwe("the pepper", key.PublicKey(), KeyManagement::kEcdhEsA128Kw,
                                      ContentEncryption::kA128CbcHs256);
  const JweDecryptOptions options{{KeyManagement::kEcdhEsA128Kw}, {}};
  for (int i = 0; i < 1500; ++i) {
    std::string damaged = Mutate(msg, rng);
    auto r = DecryptJwe(damaged, key, options);
    // JSON framing may change without changing a protected byte; the
    // plaintext never does.
    if (r) {
      EXPECT_EQ(AsStringView(*r), "the pepper") << damaged;
    }
  }
}

// A damaged key may still be well formed, so parsing is allowed to succeed; what is required is
// that any key or set that parses can also be written out in public form.
TEST(Robustness, DamagedKeysFailCleanly) {
  // Both parsers draw from this one generator, so changing the edits to the key also changes those
  // made to the set.
  std::mt19937 rng(7517);
  const std::string jwk =
      R"({"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4","y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","d":"870MB6gfuTJ4HtUnUvYMyJpr5eUZNP4Bk43bVdj3eAE"})";
  const std::string set =
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"},{"kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw","e":"AQAB"}]})";
  for (int i = 0; i < 1500; ++i) {
    if (auto k = ParseJwk(Mutate(jwk, rng))) {
      EXPECT_TRUE(k->PublicJson());
    }
    if (auto s = ParseJwkSet(Mutate(set, rng))) {
      EXPECT_TRUE(s->PublicJson());
    }
  }
}

}  // namespace
}  // namespace brenvix::jose
