/*
 * Exercises the key format, the signature check and the choice of stored hash, with keys made and
 * signed by a test signer. Parsing tests start from a good text, damage it in one way and compare
 * the exact message, so the byte offset it names is tested as well. The signature tests build sets
 * of matching and unsuitable keys, and the last test holds the direct check against a full
 * verification of the JWS built from the same key. Each test makes its own signers and records, so
 * none depends on another having run.
 */
#include "token-issuer/authenticator/apikey/api_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "token-issuer/authenticator/apikey/test_keys.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::apikey {
namespace {

using testing::Payload;
using testing::Signer;
using testing::Text;

// Gives 0 for an error without an internal code, so a lost code shows up as a failed comparison.
std::int32_t CodeOf(const Error& e) {
  auto c = tokenissuer::errors::FindInternalCode(e);
  return c ? c->code() : 0;
}

TEST(ParseAPIKeyTest, WellFormedKey) {
  Signer s;
  // Four different version bytes, so a swapped byte order in parsing would show.
  APIKey k = s.Make(0x01020304);
  std::string text = Text(k);
  // 10 characters of prefix and 144 symbols, four for each three of the 108 payload bytes.
  ASSERT_EQ(text.size(), 154u);
  auto p = ParseAPIKeyString(text);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->KeyID, k.KeyID);
  EXPECT_EQ(p->SecretVersion, 0x01020304u);
  EXPECT_EQ(p->Secret, k.Secret);
  EXPECT_EQ(p->Signature, k.Signature);
  EXPECT_EQ(p->CredentialID(), "a020f1eb99921658");
}

TEST(ParseAPIKeyTest, MalformedTexts) {
  Signer s;
  const std::string good = Text(s.Make(1));
  const std::string encoded = good.substr(kPrefix.size());
  // 108 divides by three, so a full key ends on a whole group of four symbols and one symbol more
  // or less changes the result.
  ASSERT_EQ(encoded.size(), 144u);
  // A 143-character text whose last symbol leaves no stray bits.
  std::string short_text =
      std::string(kPrefix) + base64::Encode(Payload(s.Make(1)).substr(0, 107), base64::kRawUrl);
  // 107 bytes are 35 groups (140 symbols) and two bytes in three more symbols: 143, plus the
  // prefix of 10.
  ASSERT_EQ(short_text.size(), 153u);
  std::string std_alphabet = encoded;
  for (char& c : std_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    std::string name, text, detail;
  };
  // Offsets in the details count from the end of the prefix: the blank at text index 20 is input
  // byte 10. Two extra symbols carry 12 bits, one whole byte, hence length 109; a key cut by one
  // symbol keeps 107 bytes and its two stray bits are ignored.
  const Case cases[] = {
      {"prefix in capitals", "BVXKEY_V1_" + encoded, R"(missing "bvxkey_v1_" prefix)"},
      {"prefix differing in one letter", "Bvxkey_v1_" + encoded, R"(missing "bvxkey_v1_" prefix)"},
      {"no prefix", encoded, R"(missing "bvxkey_v1_" prefix)"},
      {"143 characters", short_text, "payload length 107, want 108"},
      {"143 characters cut from a key", good.substr(0, good.size() - 1),
       "payload length 107, want 108"},
      {"146 characters", good + "AA", "payload length 109, want 108"},
      {"empty payload", std::string(kPrefix), "payload length 0, want 108"},
      {"padding",
       std::string(kPrefix) + base64::Encode(Payload(s.Make(1)).substr(0, 107), base64::kUrl),
       "base64 decode: illegal base64 data at input byte 143"},
      {"padding after a full key",
       good + "==", "base64 decode: illegal base64 data at input byte 144"},
      {"blank inside", good.substr(0, 20) + " " + good.substr(21),
       "base64 decode: illegal base64 data at input byte 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseAPIKeyString(c.text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(CodeOf(p.error()), 2123);
    EXPECT_EQ(p.error().Message(), "malformed api key: " + c.detail);
  }
  // The standard alphabet's "+" and "/" are refused wherever they appear.
  if (std_alphabet != encoded) {
    // Runs only when this key's encoding happens to hold "-" or "_"; the loop below plants a bad
    // symbol in any case.
    auto p = ParseAPIKeyString(std::string(kPrefix) + std_alphabet);
    ASSERT_FALSE(p.has_value());
    EXPECT_THAT(p.error().Message(), ::testing::StartsWith("malformed api key: base64 decode: "));
  }
  for (const char* bad : {"+", "/"}) {
    std::string t = good;
    // Text index 60 less the 10 of the prefix is input byte 50.
    t[60] = *bad;
    auto p = ParseAPIKeyString(t);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(),
              "malformed api key: base64 decode: illegal base64 data at input byte 50");
  }
}

// Every offset of the encoded part, with each byte that is no symbol of
// the URL alphabet, is named in the message; every length around 144
// symbols decodes or fails by its length.
TEST(ParseAPIKeyTest, BadBytesAtEveryOffsetAndEveryLength) {
  Signer s;
  const std::string good = Text(s.Make(1));
  const std::size_t body = good.size() - kPrefix.size();
  for (std::size_t at = 0; at < body; ++at) {
    // "=" ends the data instead of failing the table lookup, yet unpadded decoding reports the
    // same offset for it. The last two are negative where char is signed, so they also test that
    // the lookup index is made unsigned.
    for (char bad : {'=', '+', '/', ' ', '.', '\0', '\x80', '\xff'}) {
      std::string t = good;
      t[kPrefix.size() + at] = bad;
      auto p = ParseAPIKeyString(t);
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(
          p.error().Message(),
          fmt::format("malformed api key: base64 decode: illegal base64 data at input byte {}", at))
          << "byte " << static_cast<int>(bad) << " at " << at;
    }
  }
  // 184 symbols in all, so the loop passes through every remainder of four both below and above
  // the right length.
  const std::string longer = good + good.substr(kPrefix.size(), 40);
  for (std::size_t len = 0; len <= longer.size() - kPrefix.size(); ++len) {
    auto p = ParseAPIKeyString(longer.substr(0, kPrefix.size() + len));
    // Rounded down, since bits short of a full byte are dropped: 143 symbols are 858 bits, 107
    // bytes.
    const std::size_t bytes = len * 6 / 8;
    if (len == body) {
      EXPECT_TRUE(p.has_value());
      continue;
    }
    ASSERT_FALSE(p.has_value()) << len;
    // A remainder of one leaves six bits, too few for a byte, so the last symbol is blamed: 145
    // symbols fail at 144. The other remainders decode and fail on length.
    EXPECT_EQ(p.error().Message(),
              len % 4 == 1 ? fmt::format("malformed api key: base64 decode: illegal base64 data at "
                                         "input byte {}",
                                         len - 1)
                           : fmt::format("malformed api key: payload length {}, want 108", bytes))
        << len;
  }
  // A bad byte far past the payload's length is still found first.
  std::string huge = good + std::string(100000, 'A') + "*";
  // Bytes beyond the 108 are counted but not written, so decoding runs on to the "*" and its error
  // comes before any length check.
  auto p = ParseAPIKeyString(huge);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(),
            fmt::format("malformed api key: base64 decode: illegal base64 data at input byte {}",
                        body + 100000));
}

TEST(APIKeyTest, SignedContentAndHeader) {
  APIKey k;
  k.KeyID = {1, 2, 3, 4, 5, 6, 7, 8};
  k.SecretVersion = 0xA1B2C3D4;
  k.Secret.fill(0xEE);
  auto c = SignedContent(k);
  // Checks the edges of each field: prefix 0 to 9, zero byte 10, KeyID 11 to 18, SecretVersion 19
  // to 22, Secret 23 to 54.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data()), 10), "bvxkey_v1_");
  EXPECT_EQ(c[10], 0);
  EXPECT_EQ(c[11], 1);
  EXPECT_EQ(c[18], 8);
  EXPECT_EQ(c[19], 0xA1);
  EXPECT_EQ(c[22], 0xD4);
  EXPECT_EQ(c[23], 0xEE);
  EXPECT_EQ(c[54], 0xEE);
  EXPECT_EQ(JWSHeader(), "eyJhbGciOiJFZERTQSJ9");
  // The 32 symbols after the dot are the first 24 content bytes, up to the first byte of Secret.
  EXPECT_THAT(BuildJWS(k),
              ::testing::StartsWith("eyJhbGciOiJFZERTQSJ9.YnZ4a2V5X3YxXwABAgMEBQYHCKGyw9Tu"));
}

TEST(APIKeyTest, SignatureCheckAgainstTheSet) {
  Signer s, other;
  APIKey k = s.Make(3);
  EXPECT_TRUE(VerifySignature(k, *s.PublicSet()));
  EXPECT_FALSE(VerifySignature(k, *other.PublicSet()));
  // Any key of the set may verify; no key id is needed.
  jose::JwkSet both({other.key.PublicKey().WithKeyId("a"), *jose::GenerateEc(jose::Curve::kP256),
                     s.key.PublicKey().WithKeyId("b").WithAlgorithm("EdDSA")});
  EXPECT_TRUE(VerifySignature(k, both));
  // A key kept for encryption, or bound to another algorithm, is not tried.
  EXPECT_FALSE(VerifySignature(k, jose::JwkSet({s.key.PublicKey().WithUse("enc")})));
  EXPECT_FALSE(VerifySignature(k, jose::JwkSet({s.key.PublicKey().WithAlgorithm("ES256")})));
  EXPECT_TRUE(VerifySignature(k, jose::JwkSet({s.key.PublicKey().WithUse("sig")})));
  APIKey tampered = k;
  // The version is part of the signed bytes, so changing it from 3 to 4 without signing again must
  // break the signature.
  tampered.SecretVersion = 4;
  EXPECT_FALSE(VerifySignature(tampered, *s.PublicSet()));
}

TEST(APIKeyTest, SelectExpectedHash) {
  using M = xrm::WorkloadConnectionAPIKeyValidationMetadata;
  // The next version and next hash are separate optionals, so that half-filled pairs can be built.
  auto rec = [](std::int32_t v, std::string h, std::optional<std::int32_t> nv,
                std::optional<std::string> nh) {
    M m;
    m.SecretHashVersion = v;
    m.SecretHash = std::move(h);
    m.NextSecretHashVersion = nv;
    m.NextSecretHash = std::move(nh);
    return m;
  };
  struct Case {
    std::string name;
    std::uint32_t version;
    M record;
    std::optional<std::string> want;
  };
  // A next pair counts only when both halves are set and the hash is not empty. In the last case
  // the stored -1 has the same bits as 0xFFFFFFFF.
  const Case cases[] = {
      {"current", 1, rec(1, "cur", 2, "next"), "cur"},
      {"next", 2, rec(1, "cur", 2, "next"), "next"},
      {"current tried first", 1, rec(1, "cur", 1, "next"), "cur"},
      {"empty current falls through", 1, rec(1, "", 1, "next"), "next"},
      {"neither version", 3, rec(1, "cur", 2, "next"), std::nullopt},
      {"next version without hash", 2, rec(1, "cur", 2, std::nullopt), std::nullopt},
      {"next hash without version", 2, rec(1, "cur", std::nullopt, "next"), std::nullopt},
      {"empty next", 2, rec(1, "cur", 2, ""), std::nullopt},
      {"versions bit for bit", 0xFFFFFFFFu, rec(-1, "cur", std::nullopt, std::nullopt), "cur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result views text inside c.record, which outlives the comparison.
    EXPECT_EQ(SelectExpectedHash(c.version, &c.record), c.want);
  }
  EXPECT_EQ(SelectExpectedHash(1, nullptr), std::nullopt);
}

}  // namespace
}  // namespace brenvix::authenticator::apikey

namespace brenvix::authenticator::apikey {
namespace {

// The direct check agrees with a full JWS verification over the same set.
TEST(APIKeyTest, DirectCheckMatchesJWSVerification) {
  testing::Signer s, other;
  APIKey k = s.Make(9);
  for (const jose::JwkSet& set :
       {*s.PublicSet(), *other.PublicSet(), jose::JwkSet({s.key.PublicKey().WithUse("enc")}),
        jose::JwkSet({other.key.PublicKey(), s.key.PublicKey().WithAlgorithm("EdDSA")})}) {
    // The header names no key id, so the full verification has to try any key of the set.
    bool jws = jose::VerifyJwsWithKeySet(BuildJWS(k), set, jose::KeySelection::kAnyKey).has_value();
    // Compares the two answers with each other, so sets that must be refused count as much as
    // those that verify.
    EXPECT_EQ(VerifySignature(k, set), jws);
  }
}

}  // namespace
}  // namespace brenvix::authenticator::apikey
