// RSA and ECDSA signature checks through OpenSSL with contexts the calling
// thread keeps: the digest is taken with the thread's digest context and
// checked with the thread's copy of the key's context, so that a warm check
// copies and allocates no OpenSSL state of its own. Internal to
// platform/jose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/jose/jwk_internal.h"
#include "platform/jose/jws.h"

namespace brenvix::jose::internal {

enum class SignatureCheck : std::uint8_t { kValid, kInvalid, kFailed };

// Checks `signature` (RSA: as sent; ECDSA: DER) over `input` with `d`'s key
// by `alg`, which must be an RSA or ECDSA algorithm that fits the key.
// kFailed when OpenSSL fails before it can tell (its errors stay queued).
SignatureCheck CheckSignature(SignatureAlgorithm alg, const JwkData& d, std::string_view input,
                              std::span<const unsigned char> signature);

// The most keys a thread keeps contexts for; the least recently used one
// gives way to a new key.
inline constexpr std::size_t kThreadKeys = 8;

}  // namespace brenvix::jose::internal
