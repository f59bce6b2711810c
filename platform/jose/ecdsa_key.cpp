#include "platform/jose/ecdsa_key.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <array>

#include "platform/jose/jwk_internal.h"

// EC_KEY and ECDSA_do_verify are deprecated in OpenSSL 3 in favour of the
// EVP interface, which has no way to take r and s as numbers. They are used
// here only, for public keys, and the warnings are silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace brenvix::jose::internal {
namespace {

int CurveNid(Curve c) {
  switch (c) {
    case Curve::kP256:
      return NID_X9_62_prime256v1;
    case Curve::kP384:
      return NID_secp384r1;
    case Curve::kP521:
      return NID_secp521r1;
    default:
      return NID_undef;
  }
}

}  // namespace

void EcdsaPublicKey::FreeKey::operator()(EC_KEY* k) const noexcept { EC_KEY_free(k); }

EcdsaPublicKey::~EcdsaPublicKey() = default;

std::optional<EcdsaPublicKey> EcdsaPublicKey::Make(const EVP_PKEY* key, Curve curve) {
  const int nid = CurveNid(curve);
  if (nid == NID_undef) return std::nullopt;
  // The encoded point: 04 || x || y at most.
  std::array<unsigned char, 1 + 2 * 66> point;
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &point_len) != 1) {
    return std::nullopt;
  }
  EcdsaPublicKey k;
  k.half_ = CurveBytes(curve);
  k.key_.reset(EC_KEY_new_by_curve_name(nid));
  // oct2key refuses a point that is not on the key's curve.
  if (!k.key_ || EC_KEY_oct2key(k.key_.get(), point.data(), point_len, nullptr) != 1) {
    return std::nullopt;
  }
  k.sig_.reset(ECDSA_SIG_new());
  ossl::Bn r(BN_new()), s(BN_new());
  if (!k.sig_ || !r || !s || ECDSA_SIG_set0(k.sig_.get(), r.get(), s.get()) != 1) {
    return std::nullopt;
  }
  k.r_ = r.release();
  k.s_ = s.release();
  return k;
}

bool EcdsaPublicKey::Verify(std::span<const unsigned char> digest,
                            std::span<const unsigned char> raw) {
  if (raw.size() != 2 * half_) return false;
  const int half = static_cast<int>(half_);
  // Any failure inside (-1) counts as a signature that does not verify, as
  // it did through EVP_PKEY_verify.
  return BN_bin2bn(raw.data(), half, r_) != nullptr &&
         BN_bin2bn(raw.data() + half_, half, s_) != nullptr &&
         ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig_.get(), key_.get()) ==
             1;
}

}  // namespace brenvix::jose::internal

#pragma GCC diagnostic pop
