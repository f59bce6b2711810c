/*
 * Pins down how an RSA key pair serialises its public half, clones itself and disposes of its
 * private half. The fixture generates one pair for the whole suite, so a test that disposes works
 * on a clone and leaves the shared pair usable for the others. Ownership is proved by behaviour: a
 * text encrypted to the shared pair must still decrypt with a clone after that clone's source is
 * gone. The last test feeds in EC keys, which both operations must leave alone.
 */
#include "token-issuer/relay/rsa_key_pair.h"

#include <gtest/gtest.h>

#include "platform/jose/jwe.h"

namespace brenvix::relay {
namespace {

// A failure comes back as text starting with "error: ", so a comparison with the expected
// plaintext also prints the reason. RSA-OAEP-256 with A256GCM is the one combination accepted.
std::string Decrypt(const std::string& jwe, const RSAKeyPair& pair) {
  jose::JweDecryptOptions opts{{jose::KeyManagement::kRsaOaep256},
                               {jose::ContentEncryption::kA256Gcm}};
  auto plain = jose::DecryptJwe(jwe, pair.PrivateJWK, opts);
  if (!plain) return "error: " + plain.error().Message();
  return std::string(jose::AsStringView(*plain));
}

class RSAKeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Generated once because RSA key generation is slow; no test may dispose pair_ itself.
    auto p = generateKeyPair();
    ASSERT_TRUE(p) << p.error().Message();
    pair_ = std::move(*p);
  }
  static void TearDownTestSuite() { pair_.reset(); }
  static std::unique_ptr<RSAKeyPair> pair_;
};
std::unique_ptr<RSAKeyPair> RSAKeyPairTest::pair_;

TEST_F(RSAKeyPairTest, PublicHalfHasExactlyTheFourMembers) {
  auto json = pair_->RawPublicKey.MarshalJSON();
  ASSERT_TRUE(json);
  // The whole text, so that no member ("kid", "d", ...) can hide in it; a
  // search for a member's name could match inside the random modulus.
  EXPECT_EQ(*json, R"({"alg":"RSA-OAEP-256","e":"AQAB","kty":"RSA","n":")" +
                       std::string(pair_->RawPublicKey.GetN()) + R"("})");
  // 2048-bit modulus: 256 bytes, 342 base64url characters, no leading zero.
  EXPECT_EQ(pair_->RawPublicKey.GetN().size(), 342u);
  EXPECT_EQ(pair_->PrivateJWK.Bits(), 2048);
  EXPECT_EQ(pair_->PrivateJWK.Algorithm(), "RSA-OAEP-256");
  EXPECT_TRUE(pair_->PrivateJWK.KeyId().empty());
  EXPECT_TRUE(pair_->PrivateJWK.Use().empty());
}

TEST_F(RSAKeyPairTest, CloneSurvivesDisposalOfItsSource) {
  auto source = pair_->Clone();
  ASSERT_TRUE(source);
  // Cloned from the clone, so disposing source can show whether the copies share key material.
  auto clone = (*source)->Clone();
  ASSERT_TRUE(clone);
  auto jwe = jose::EncryptJwe("s3cret", pair_->PrivateJWK, jose::KeyManagement::kRsaOaep256);
  ASSERT_TRUE(jwe);
  EXPECT_EQ(Decrypt(*jwe, **clone), "s3cret");
  (*source)->Dispose();
  EXPECT_TRUE((*source)->PrivateJWK.Empty());
  EXPECT_EQ(Decrypt(*jwe, **clone), "s3cret");
  auto pub_a = (*source)->RawPublicKey.MarshalJSON(), pub_b = (*clone)->RawPublicKey.MarshalJSON();
  EXPECT_EQ(*pub_a, *pub_b);  // the public half is left untouched
}

TEST_F(RSAKeyPairTest, DisposedPairCannotBeClonedAndDisposesOnce) {
  auto pair = pair_->Clone();
  ASSERT_TRUE(pair);
  (*pair)->Dispose();
  // Disposal empties the private key, which leaves nothing to copy, so Clone reports an error
  // instead of returning a pair without a private half.
  auto again = (*pair)->Clone();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "invalid encryption key");
  (*pair)->Dispose();  // nothing left to do
  EXPECT_TRUE((*pair)->PrivateJWK.Empty());
}

TEST(RSAKeyPairOtherKeys, OtherKeyTypesAreNeitherClonedNorDisposed) {
  auto ec = jose::GenerateEc(jose::Curve::kP256);
  ASSERT_TRUE(ec);
  RSAKeyPair pair(xrm::RawJSONWebKey{}, *ec);
  auto clone = pair.Clone();
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().Message(), "cannot clone key of type EC private key");
  pair.Dispose();
  // The EC key is still whole after Dispose, and the public-only case below derives its key from
  // it.
  EXPECT_FALSE(pair.PrivateJWK.Empty());
  EXPECT_TRUE(pair.PrivateJWK.HasPrivate());

  RSAKeyPair public_only(xrm::RawJSONWebKey{}, pair.PrivateJWK.PublicKey());
  EXPECT_EQ(public_only.Clone().error().Message(), "cannot clone key of type EC public key");
}

}  // namespace
}  // namespace brenvix::relay
