#include "token-issuer/signer/signer.h"

#include "platform/jose/jwe.h"

namespace brenvix::signer {

namespace {
constexpr int kEncryptionKeyBits = 4096;
// Four primes of 1024 bits: the same modulus and strength for those who
// encrypt to it, and an unwrap in a third of the time of two primes
// (1.9 against 5.9 ms), on the first request of every API-key connection.
constexpr int kEncryptionKeyPrimes = 4;
}  // namespace

Result<std::shared_ptr<const Signer>> NewSigner() {
  std::shared_ptr<Signer> s(new Signer());
  auto priv = jose::GenerateEd25519();
  if (!priv) return Fail(priv.error());
  s->priv_key_ = std::move(*priv);
  s->pub_key_ = s->priv_key_.PublicKey();
  auto enc = jose::GenerateRsa(kEncryptionKeyBits, kEncryptionKeyPrimes);
  if (!enc) return Fail(enc.error());
  s->enc_priv_key_ = std::move(*enc);
  s->enc_pub_key_ = s->enc_priv_key_.PublicKey();
  if (s->pub_key_.Empty() || s->enc_pub_key_.Empty()) {
    return Fail(Error("cannot derive the public keys"));
  }
  return std::shared_ptr<const Signer>(std::move(s));
}

Result<jose::SecureBytes> Signer::DecryptJWE(std::string_view message) const {
  static const jose::JweDecryptOptions kOptions{{jose::KeyManagement::kRsaOaep256}, {}};
  return jose::DecryptJwe(message, enc_priv_key_, kOptions);
}

}  // namespace brenvix::signer
