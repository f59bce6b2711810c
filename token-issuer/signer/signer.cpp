#include "token-issuer/signer/signer.h"

#include "platform/jose/jwe.h"

namespace brenvix::signer {

namespace {
constexpr int kEncryptionKeyBits = 4096;
}  // namespace

Result<std::shared_ptr<const Signer>> NewSigner() {
  std::shared_ptr<Signer> s(new Signer());
  auto priv = jose::GenerateEd25519();
  if (!priv) return Fail(priv.error());
  s->priv_key_ = std::move(*priv);
  s->pub_key_ = s->priv_key_.PublicKey();
  auto enc = jose::GenerateRsa(kEncryptionKeyBits);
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
