// RSA and ECDSA signature checks through OpenSSL with state the calling
// thread keeps: the digest is taken with the thread's digest context, and
// checked with the thread's own verifier for the key (the public values of
// an RSASSA-PKCS1-v1_5 or ECDSA key, or a copy of the key's EVP context for
// RSA-PSS), so that a warm check makes no OpenSSL state of its own.
// Internal to platform/jose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/jose/jwk_internal.h"
#include "platform/jose/jws.h"

namespace brenvix::jose::internal {

enum class SignatureCheck : std::uint8_t { kValid, kInvalid, kFailed };

// Checks `signature` (RSA: as sent; ECDSA: r||s, each half the curve's
// field size) over `input` with `d`'s key by `alg`, which must be an RSA or
// ECDSA algorithm that fits the key. kFailed when OpenSSL fails before it
// can tell (its errors stay queued).
SignatureCheck CheckSignature(SignatureAlgorithm alg, const JwkData& d, std::string_view input,
                              std::span<const unsigned char> signature);

// The most keys a thread keeps verifiers for; the least recently used one
// gives way to a new key.
inline constexpr std::size_t kThreadKeys = 8;

}  // namespace brenvix::jose::internal
