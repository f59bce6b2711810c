// ECDSA signatures as JOSE carries them (r||s, each half the curve's field
// size) and as OpenSSL checks them (DER: a SEQUENCE of two INTEGERs).
// Internal to platform/jose.
#pragma once

#include <cstddef>
#include <span>

namespace brenvix::jose::internal {

// Room for P-521: two INTEGERs of up to 66 bytes, each with a zero byte
// before it when its top bit is set and a two-byte header, and the
// SEQUENCE's three-byte header.
inline constexpr std::size_t kMaxEcdsaDer = 3 + 2 * (2 + 1 + 66);

// Writes the DER form of `raw` (r||s: two halves of one size, 1 to 66
// bytes) into `out` and returns its length. Each half becomes the shortest
// non-negative INTEGER, as i2d_ECDSA_SIG writes it, so that OpenSSL's
// check that the signature is in canonical form passes.
std::size_t EcdsaRawToDer(std::span<const unsigned char> raw,
                          std::span<unsigned char, kMaxEcdsaDer> out);

}  // namespace brenvix::jose::internal
