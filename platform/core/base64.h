// Base64 in the four RFC 4648 variants, with strict decoding: the alphabet
// and padding rule of the variant are enforced and the unused bits of the
// last symbol must be zero.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvix::base64 {

enum class Alphabet { kStd, kUrl };
enum class Padding { kPadded, kRaw };

struct Encoding {
  Alphabet alphabet;
  Padding padding;
};

inline constexpr Encoding kStd{Alphabet::kStd, Padding::kPadded};
inline constexpr Encoding kRawStd{Alphabet::kStd, Padding::kRaw};
inline constexpr Encoding kUrl{Alphabet::kUrl, Padding::kPadded};
inline constexpr Encoding kRawUrl{Alphabet::kUrl, Padding::kRaw};

std::string Encode(std::span<const unsigned char> data, Encoding enc);
std::string Encode(std::string_view data, Encoding enc);

// The length of the encoding of `n` bytes, and the encoding appended to
// `out`, for callers that size one buffer for several parts.
std::size_t EncodedLength(std::size_t n, Encoding enc);
void AppendEncoded(std::string& out, std::span<const unsigned char> data, Encoding enc);
void AppendEncoded(std::string& out, std::string_view data, Encoding enc);

// nullopt on any symbol outside the alphabet, wrong padding, a length that
// cannot occur, or non-zero trailing bits.
std::optional<std::string> Decode(std::string_view text, Encoding enc);

}  // namespace brenvix::base64
