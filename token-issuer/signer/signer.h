// The issuer's two key pairs, made afresh at every start and held in memory
// only: Ed25519 signs every access token; RSA-4096 receives the secrets the
// product encrypts to the issuer.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/error.h"
#include "platform/jose/jwk.h"
#include "platform/jose/secure_bytes.h"

namespace brenvix::signer {

class Signer {
 public:
  // The keys carry key material only: no "kid", "alg" or "use", so tokens
  // signed with PrivateKey() carry no "kid" header.
  const jose::Jwk& PrivateKey() const { return priv_key_; }
  const jose::Jwk& PublicKey() const { return pub_key_; }
  const jose::Jwk& EncryptionPublicKey() const { return enc_pub_key_; }

  // Decrypts a JWE (compact or JSON serialization) made for the encryption
  // key with RSA-OAEP-256, the only key management algorithm accepted. Any
  // other algorithm, another key or a damaged message fails with the JOSE
  // layer's error, unchanged.
  Result<jose::SecureBytes> DecryptJWE(std::string_view message) const;

 private:
  friend Result<std::shared_ptr<const Signer>> NewSigner();
  Signer() = default;
  jose::Jwk priv_key_;
  jose::Jwk pub_key_;
  jose::Jwk enc_priv_key_;
  jose::Jwk enc_pub_key_;
};

// Generates both pairs from the operating system's random source. The result
// is immutable: any number of threads may use it without a lock.
Result<std::shared_ptr<const Signer>> NewSigner();

}  // namespace brenvix::signer
