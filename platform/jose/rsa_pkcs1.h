// RSASSA-PKCS1-v1_5 verification (RFC 8017, 8.2.2) on the bare RSA public
// operation: the signature as a number raised to the public exponent must
// be exactly the encoded block the digest gives, as OpenSSL's RSA_verify
// requires it, but with no state made per signature. Internal to
// platform/jose.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <optional>
#include <span>

#include "platform/jose/ossl.h"

namespace brenvix::jose::internal {

// An RSA public key as the check of one hash's signatures needs it: its
// modulus, exponent and the modulus's Montgomery form, and the fixed part
// of the encoded block, taken from an OpenSSL key once. Holds no reference
// to that key and no private value.
class RsaPublicKey {
 public:
  // For signatures of SHA-256, SHA-384 or SHA-512 digests, told apart by
  // `digest_len` (32, 48 or 64). nullopt when OpenSSL fails.
  static std::optional<RsaPublicKey> Make(const EVP_PKEY* key, std::size_t digest_len, BN_CTX* ctx);

  // Whether `signature` is a valid signature of `digest`. `ctx` is scratch
  // for one thread; nothing else is written.
  bool Verify(std::span<const unsigned char> digest, std::span<const unsigned char> signature,
              BN_CTX* ctx) const;

 private:
  RsaPublicKey() = default;

  ossl::Bn n_, e_;
  ossl::MontCtx mont_;
  std::size_t bytes_ = 0;
  std::size_t digest_len_ = 0;
  // The encoded block of a digest of zeros, as a number: 00 01 FF..FF 00,
  // the hash's DigestInfo header, and zeros where the digest goes. The
  // block of a digest is this plus the digest, so a signature is valid
  // exactly when its public operation gives that sum.
  ossl::Bn frame_;
  // False for a key OpenSSL's RSA code refuses to verify with (a modulus
  // too long or even, an exponent not below it or too long for it, a block
  // too short for the DigestInfo): no signature verifies with it.
  bool usable_ = false;
};

}  // namespace brenvix::jose::internal
