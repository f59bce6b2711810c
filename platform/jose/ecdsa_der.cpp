#include "platform/jose/ecdsa_der.h"

#include <cstring>

namespace brenvix::jose::internal {
namespace {

// An unsigned big-endian number as a DER INTEGER at `out`; returns the
// bytes written.
std::size_t WriteInteger(std::span<const unsigned char> n, unsigned char* out) {
  std::size_t skip = 0;
  while (skip + 1 < n.size() && n[skip] == 0) ++skip;  // leading zeros, but keep one byte
  n = n.subspan(skip);
  const bool pad = (n.front() & 0x80) != 0;  // a zero byte keeps the number non-negative
  out[0] = 0x02;
  out[1] = static_cast<unsigned char>(n.size() + (pad ? 1 : 0));
  std::size_t at = 2;
  if (pad) out[at++] = 0;
  std::memcpy(out + at, n.data(), n.size());
  return at + n.size();
}

}  // namespace

std::size_t EcdsaRawToDer(std::span<const unsigned char> raw,
                          std::span<unsigned char, kMaxEcdsaDer> out) {
  const std::size_t half = raw.size() / 2;
  unsigned char body[kMaxEcdsaDer];
  std::size_t len = WriteInteger(raw.first(half), body);
  len += WriteInteger(raw.subspan(half), body + len);
  std::size_t at = 0;
  out[at++] = 0x30;
  // Past 127 bytes (P-521) the length takes the long form: 0x81 and one byte.
  if (len > 0x7f) out[at++] = 0x81;
  out[at++] = static_cast<unsigned char>(len);
  std::memcpy(out.data() + at, body, len);
  return at + len;
}

}  // namespace brenvix::jose::internal
