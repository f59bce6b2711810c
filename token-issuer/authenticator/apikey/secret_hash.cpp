#include "token-issuer/authenticator/apikey/secret_hash.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace brenvix::authenticator::apikey {
namespace {

// SHA3-256's rate: the block HMAC pads its key to.
constexpr std::size_t kBlock = 136;

// Fetched once and never freed (OpenSSL may be torn down first at exit).
// Every context starts from this one digest, so a thread's context that
// takes over a state keeps the same digest and touches no shared count.
const EVP_MD* Sha3() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  return md;
}

}  // namespace

std::unique_ptr<const SecretHasher> SecretHasher::New(std::span<const unsigned char> key) {
  const EVP_MD* md = Sha3();
  if (md == nullptr || key.empty()) return nullptr;
  // The key padded with zeros to a block, hashed first when longer; then
  // XORed with the inner and outer pads.
  std::array<unsigned char, kBlock> k0{}, ipad, opad;
  bool ok = true;
  if (key.size() > kBlock) {
    unsigned int n = 0;
    ok = EVP_Digest(key.data(), key.size(), k0.data(), &n, md, nullptr) == 1;
  } else {
    std::copy(key.begin(), key.end(), k0.begin());
  }
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k0[i] ^ 0x36;
    opad[i] = k0[i] ^ 0x5c;
  }
  std::unique_ptr<SecretHasher> h(new SecretHasher());
  h->inner_.reset(EVP_MD_CTX_new());
  h->outer_.reset(EVP_MD_CTX_new());
  ok = ok && h->inner_ && h->outer_ && EVP_DigestInit_ex2(h->inner_.get(), md, nullptr) == 1 &&
       EVP_DigestUpdate(h->inner_.get(), ipad.data(), ipad.size()) == 1 &&
       EVP_DigestInit_ex2(h->outer_.get(), md, nullptr) == 1 &&
       EVP_DigestUpdate(h->outer_.get(), opad.data(), opad.size()) == 1;
  OPENSSL_cleanse(k0.data(), k0.size());
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  if (!ok) return nullptr;
  return h;
}

std::optional<std::array<unsigned char, SecretHasher::kSize>> SecretHasher::Hash(
    std::span<const unsigned char> data) const {
  // The thread's context: a state copied into it replaces the one before,
  // which OpenSSL wipes as it frees it.
  thread_local MdCtx work(EVP_MD_CTX_new());
  EVP_MD_CTX* ctx = work.get();
  std::array<unsigned char, kSize> inner, out;
  unsigned int n = 0, m = 0;
  const bool ok = ctx != nullptr && EVP_MD_CTX_copy_ex(ctx, inner_.get()) == 1 &&
                  EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, inner.data(), &n) == 1 && n == kSize &&
                  EVP_MD_CTX_copy_ex(ctx, outer_.get()) == 1 &&
                  EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &m) == 1 && m == kSize;
  OPENSSL_cleanse(inner.data(), inner.size());
  // The finished state would give the keyed one back (Keccak's permutation
  // runs backwards as well), so it is not left in the thread's context:
  // starting over wipes it.
  if (ctx != nullptr) EVP_DigestInit_ex2(ctx, Sha3(), nullptr);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace brenvix::authenticator::apikey
