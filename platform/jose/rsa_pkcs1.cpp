#include "platform/jose/rsa_pkcs1.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>

namespace brenvix::jose::internal {
namespace {

// The DER DigestInfo header before each hash (RFC 8017, 9.2, note 1): a
// SEQUENCE of the hash's AlgorithmIdentifier, with NULL parameters, and the
// OCTET STRING header of the hash.
constexpr std::array<unsigned char, 19> kSha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                       0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                       0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<unsigned char, 19> kSha384Info = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                       0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                       0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::array<unsigned char, 19> kSha512Info = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                       0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                       0x03, 0x05, 0x00, 0x04, 0x40};

std::span<const unsigned char> DigestInfoOf(std::size_t digest_len) {
  switch (digest_len) {
    case 32:
      return kSha256Info;
    case 48:
      return kSha384Info;
    case 64:
      return kSha512Info;
    default:
      return {};
  }
}

// 00 01, eight bytes of padding and 00 at the least.
constexpr std::size_t kFraming = 11;

// The longest modulus OpenSSL's RSA code takes, in bytes.
constexpr std::size_t kMaxRsaBytes = OPENSSL_RSA_MAX_MODULUS_BITS / 8;

}  // namespace

std::optional<RsaPublicKey> RsaPublicKey::Make(const EVP_PKEY* key, std::size_t digest_len,
                                               BN_CTX* ctx) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  RsaPublicKey k;
  k.n_.reset(n);
  k.e_.reset(e);
  if (!got) return std::nullopt;
  const int bits = BN_num_bits(n);
  const std::span<const unsigned char> info = DigestInfoOf(digest_len);
  k.bytes_ = static_cast<std::size_t>(BN_num_bytes(n));
  k.digest_len_ = digest_len;
  // The limits of OpenSSL's own RSA public operation, which RSA_verify ran,
  // and room for the framing and the DigestInfo.
  k.usable_ =
      bits <= OPENSSL_RSA_MAX_MODULUS_BITS && BN_is_odd(n) && BN_ucmp(n, e) > 0 &&
      (bits <= OPENSSL_RSA_SMALL_MODULUS_BITS || BN_num_bits(e) <= OPENSSL_RSA_MAX_PUBEXP_BITS) &&
      !info.empty() && k.bytes_ >= kFraming + info.size() + digest_len;
  if (!k.usable_) return k;
  std::array<unsigned char, kMaxRsaBytes> block{};
  const std::size_t separator = k.bytes_ - info.size() - digest_len - 1;
  block[1] = 0x01;
  std::fill(block.begin() + 2, block.begin() + static_cast<std::ptrdiff_t>(separator), 0xff);
  std::copy(info.begin(), info.end(), block.begin() + static_cast<std::ptrdiff_t>(separator) + 1);
  k.frame_.reset(BN_bin2bn(block.data(), static_cast<int>(k.bytes_), nullptr));
  k.mont_.reset(BN_MONT_CTX_new());
  if (!k.frame_ || !k.mont_ || BN_MONT_CTX_set(k.mont_.get(), n, ctx) != 1) return std::nullopt;
  return k;
}

bool RsaPublicKey::Verify(std::span<const unsigned char> digest,
                          std::span<const unsigned char> signature, BN_CTX* ctx) const {
  // RSA_verify takes signatures of exactly the modulus's length only.
  if (!usable_ || signature.size() != bytes_ || digest.size() != digest_len_) return false;
  BN_CTX_start(ctx);
  BIGNUM* s = BN_CTX_get(ctx);
  BIGNUM* m = BN_CTX_get(ctx);
  BIGNUM* want = BN_CTX_get(ctx);
  // A signature at or past the modulus is no representative of a block.
  // Two numbers below 2^(8k) are equal exactly when their k-byte forms are,
  // so comparing the numbers compares every byte of the block.
  const bool ok = want != nullptr &&
                  BN_bin2bn(signature.data(), static_cast<int>(bytes_), s) != nullptr &&
                  BN_ucmp(s, n_.get()) < 0 &&
                  BN_mod_exp_mont(m, s, e_.get(), n_.get(), ctx, mont_.get()) == 1 &&
                  BN_bin2bn(digest.data(), static_cast<int>(digest.size()), want) != nullptr &&
                  BN_add(want, want, frame_.get()) == 1 && BN_cmp(m, want) == 0;
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace brenvix::jose::internal
