// HMAC-SHA3-256 (RFC 2104 over SHA3-256) under one key, keyed once: the
// SHA3 states after the key's inner and outer blocks are kept, and each
// hash goes on from copies of them in a digest context of the calling
// thread, instead of a copy of a whole keyed MAC context per hash.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <span>

namespace brenvix::authenticator::apikey {

class SecretHasher {
 public:
  static constexpr std::size_t kSize = 32;

  // Null for an empty key, or when OpenSSL fails.
  static std::unique_ptr<const SecretHasher> New(std::span<const unsigned char> key);

  // The MAC of `data`; nullopt when OpenSSL fails. Safe from many threads
  // at once.
  std::optional<std::array<unsigned char, kSize>> Hash(std::span<const unsigned char> data) const;

 private:
  struct FreeCtx {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  using MdCtx = std::unique_ptr<EVP_MD_CTX, FreeCtx>;

  SecretHasher() = default;

  // Keyed states: only read after New, so threads copy from them at once.
  // OpenSSL wipes a SHA3 state as it frees it.
  MdCtx inner_, outer_;
};

}  // namespace brenvix::authenticator::apikey
