// ECDSA verification of signatures as JOSE carries them (r||s, each half
// the curve's field size), handed to OpenSSL as the pair of numbers it
// checks: OpenSSL's EVP interface takes DER only, which it decodes and
// encodes again on every signature to see it was canonical. Internal to
// platform/jose.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <optional>
#include <span>

#include "platform/jose/jwk.h"
#include "platform/jose/ossl.h"

namespace brenvix::jose::internal {

// An EC public key on one curve, with the signature value it checks kept
// for reuse. Holds no reference to the key it was taken from and no private
// value. One thread at a time.
class EcdsaPublicKey {
 public:
  // From an EC key's public point on `curve`; nullopt when OpenSSL fails or
  // the point is not on that curve.
  static std::optional<EcdsaPublicKey> Make(const EVP_PKEY* key, Curve curve);

  EcdsaPublicKey(EcdsaPublicKey&&) noexcept = default;
  EcdsaPublicKey& operator=(EcdsaPublicKey&&) noexcept = default;
  ~EcdsaPublicKey();

  // Whether `raw` (r||s, each half the field size) is a valid signature of
  // `digest`. r and s must lie in [1, n - 1]; OpenSSL checks that.
  bool Verify(std::span<const unsigned char> digest, std::span<const unsigned char> raw);

 private:
  struct FreeKey {
    void operator()(EC_KEY* k) const noexcept;
  };
  EcdsaPublicKey() = default;

  std::unique_ptr<EC_KEY, FreeKey> key_;
  std::size_t half_ = 0;
  // The signature owns r and s; they are written in place for each check.
  ossl::EcdsaSig sig_;
  BIGNUM* r_ = nullptr;
  BIGNUM* s_ = nullptr;
};

}  // namespace brenvix::jose::internal
