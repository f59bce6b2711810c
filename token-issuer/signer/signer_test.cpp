/*
 * Checks what the signer's public keys carry, that a second signer gets different keys, that
 * signed tokens name no key, and which encrypted messages can be opened. The tests share one
 * signer, built on first use, except where a new one is the point. For the main decryption test
 * the public key is exported as JSON, an outside Python oracle encrypts to it, and DecryptJWE must
 * recover the text or fail with the expected status. That way a mistake shared by our own
 * encryption and decryption cannot hide.
 */
#include "token-issuer/signer/signer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/jose/jwe.h"
#include "platform/jose/jws.h"
#include "platform/jose/oracle.h"
#include "platform/jose/status.h"

namespace brenvix::signer {
namespace {

using jose::JoseStatus;
using jose::StatusOf;
using jose::testing::Oracle;
using jose::testing::RunOracle;

// RSA-4096 generation takes about a second: one Signer for the whole binary.
const Signer& Shared() {
  static const std::shared_ptr<const Signer> kSigner = [] {
    auto s = NewSigner();
    if (!s) {
      // ASSERT macros return void and cannot be used in a lambda that returns a signer, so the
      // failure is recorded by hand. The abort follows because no test here can run without keys.
      ADD_FAILURE() << s.error().Message();
      std::abort();
    }
    return *s;
  }();
  return *kSigner;
}

// Comparing parsed JSON rather than text makes member order and spacing irrelevant.
nlohmann::json PublicJson(const jose::Jwk& k) { return nlohmann::json::parse(*k.PublicJson()); }

TEST(Signer, PublicKeysCarryOnlyKeyMaterial) {
  const Signer& s = Shared();
  // The value of x is random, so it is copied from the key under test. The comparison therefore
  // pins the set of members: an added "kid" or "alg" would break it.
  EXPECT_EQ(
      PublicJson(s.PublicKey()),
      nlohmann::json({{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", PublicJson(s.PublicKey())["x"]}}));
  nlohmann::json enc = PublicJson(s.EncryptionPublicKey());
  // Besides "kty" and "e" this leaves room for the modulus alone, which differs per key and is
  // checked only by its length in bits.
  EXPECT_EQ(enc.size(), 3u) << enc.dump();
  EXPECT_EQ(enc["kty"], "RSA");
  EXPECT_EQ(enc["e"], "AQAB");
  EXPECT_EQ(s.EncryptionPublicKey().Bits(), 4096);
  for (const jose::Jwk* k : {&s.PublicKey(), &s.EncryptionPublicKey()}) {
    EXPECT_FALSE(k->HasPrivate());
    EXPECT_TRUE(k->KeyId().empty());
    EXPECT_TRUE(k->Algorithm().empty());
    EXPECT_TRUE(k->Use().empty());
  }
  EXPECT_TRUE(s.PrivateKey().HasPrivate());
}

TEST(Signer, EachStartMakesNewKeys) {
  auto other = NewSigner();
  ASSERT_TRUE(other) << other.error().Message();
  // Both pairs are compared, so a fixed key in either one would be caught.
  EXPECT_NE(*(*other)->PublicKey().PublicJson(), *Shared().PublicKey().PublicJson());
  EXPECT_NE(*(*other)->EncryptionPublicKey().PublicJson(),
            *Shared().EncryptionPublicKey().PublicJson());
}

TEST(Signer, SignsTokensWithoutKeyId) {
  const Signer& s = Shared();
  auto token = jose::SignEdDSA(R"({"alg":"EdDSA","typ":"JWT"})", R"({"sub":"x"})", s.PrivateKey());
  ASSERT_TRUE(token) << token.error().Message();
  auto ok = jose::VerifyJws(*token, s.PublicKey());
  ASSERT_TRUE(ok) << ok.error().Message();
  // The header was passed in without a "kid"; this shows that signing did not add one from the
  // key.
  EXPECT_TRUE(ok->kid.empty());
}

// JWEs made by an independent implementation for the issuer's encryption
// key: only RSA-OAEP-256 to this very key decrypts.
TEST(Signer, DecryptJWEAcceptsExactlyRsaOaep256) {
  const Signer& s = Shared();
  nlohmann::json our_key = PublicJson(s.EncryptionPublicKey());
  // A foreign RSA key, made by the oracle.
  auto foreign = RunOracle(Oracle::kPython, R"({"ops":[{"op":"keygen","kty":"RSA"}]})");
  ASSERT_TRUE(foreign) << foreign.error().Message();
  // Only the public half is kept, since nothing here needs to decrypt for the foreign key.
  nlohmann::json foreign_key = nlohmann::json::parse(*foreign)["results"][0]["public"];

  // The status is read only when ok is false, so the accepted rows leave it empty. The foreign
  // flag picks the key the oracle encrypts to.
  struct Case {
    const char* name;
    const char* alg;
    const char* enc;
    const char* form;
    bool foreign;
    bool ok;
    JoseStatus status;
  };
  const Case cases[] = {
      {"oaep256 gcm compact", "RSA-OAEP-256", "A256GCM", "compact", false, true, {}},
      {"oaep256 gcm flattened", "RSA-OAEP-256", "A256GCM", "flattened", false, true, {}},
      {"oaep256 gcm general", "RSA-OAEP-256", "A256GCM", "general", false, true, {}},
      {"oaep256 cbc", "RSA-OAEP-256", "A128CBC-HS256", "compact", false, true, {}},
      {"oaep sha-1", "RSA-OAEP", "A256GCM", "compact", false, false,
       JoseStatus::kJweAlgUnsupported},
      {"pkcs1 v1.5", "RSA1_5", "A256GCM", "compact", false, false, JoseStatus::kJweAlgUnsupported},
      {"foreign key", "RSA-OAEP-256", "A256GCM", "compact", true, false,
       JoseStatus::kJweDecryptionFailed},
  };
  // All cases go to the oracle in one run, and answers are matched to cases by index. The size
  // check below must come before that indexing.
  nlohmann::json ops = nlohmann::json::array();
  for (const Case& c : cases) {
    ops.push_back({{"op", "encrypt"},
                   {"alg", c.alg},
                   {"enc", c.enc},
                   {"serialization", c.form},
                   {"jwk", c.foreign ? foreign_key : our_key},
                   {"plaintext", std::string("secret hash key: ") + c.name}});
  }
  auto answer = RunOracle(Oracle::kPython, nlohmann::json({{"ops", ops}}).dump());
  ASSERT_TRUE(answer) << answer.error().Message();
  nlohmann::json results = nlohmann::json::parse(*answer)["results"];
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto plain = s.DecryptJWE(results[i]["jwe"].get<std::string>());
    if (c.ok) {
      ASSERT_TRUE(plain) << plain.error().Message();
      // The plaintext contains the case's name, so answers in the wrong order would show up as a
      // mismatch.
      EXPECT_EQ(jose::AsStringView(*plain), std::string("secret hash key: ") + c.name);
    } else {
      ASSERT_FALSE(plain);
      EXPECT_EQ(StatusOf(plain.error()), c.status) << plain.error().Message();
    }
  }
}

TEST(Signer, DecryptJWERefusesOtherKeyManagementForItsKey) {
  // ECDH-ES is implemented by the JOSE layer but not accepted here; a
  // message for an EC key fails before any key is used.
  auto ec = jose::GenerateEc(jose::Curve::kP256);
  ASSERT_TRUE(ec);
  auto msg = jose::EncryptJwe("x", *ec, jose::KeyManagement::kEcdhEsA256Kw);
  ASSERT_TRUE(msg);
  auto plain = Shared().DecryptJWE(*msg);
  ASSERT_FALSE(plain);
  // Not the same status as for RSA-OAEP and RSA1_5 above: those are unsupported by the JOSE layer,
  // while this algorithm is known to it but absent from the list DecryptJWE passes.
  EXPECT_EQ(StatusOf(plain.error()), JoseStatus::kJweAlgNotAllowed);
  // And damaged text fails cleanly.
  for (const char* bad : {"", "{", "a.b.c.d.e", "{\"ciphertext\":1}"}) {
    EXPECT_FALSE(Shared().DecryptJWE(bad)) << bad;
  }
}

}  // namespace
}  // namespace brenvix::signer
