// Finding the end of a run of printable ASCII in strings that the JSON
// reader and writer carry whole (tokens, keys, base64 text).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brenvix::text {
namespace internal {

// True for a byte from 0x20 to 0x7F that is none of `Stops`.
template <char... Stops>
inline constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = ((c != static_cast<unsigned char>(Stops)) && ...);
  return plain;
}();

// Eight bytes a step in a 64-bit word, then byte by byte: for targets
// without SSE2.
template <char... Stops>
std::size_t PlainRunEndPortable(std::string_view s, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // With no byte at or above 0x80, a borrow past a byte's top bit means
    // that byte is below 0x20.
    if ((w & kHighs) != 0 || ((w - kOnes * 0x20) & ~w & kHighs) != 0) break;
    if ((has_zero_byte(w ^ (kOnes * static_cast<unsigned char>(Stops))) || ...)) break;
  }
  while (i < s.size() && kPlainByte<Stops...>[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

#if defined(__SSE2__)
// One bit per byte of `v` that ends a run. Read as signed, the bytes from
// 0x80 up are negative, so one comparison keeps them out with the controls.
template <char... Stops>
inline unsigned StopBits(__m128i v) {
  __m128i stop = _mm_setzero_si128();
  ((stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(Stops)))), ...);
  const __m128i plain = _mm_andnot_si128(stop, _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)));
  return static_cast<unsigned>(_mm_movemask_epi8(plain)) ^ 0xFFFFu;
}

inline __m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load8(const char* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load4(const char* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Sixteen bytes a step. The last step, and a text shorter than a step, are
// read as blocks that end exactly at the end of the text, overlapping bytes
// already known to be plain: nothing past the text is ever read.
template <char... Stops>
std::size_t PlainRunEndSse2(std::string_view s, std::size_t from) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = from;
  if (n >= 16) {
    // Two blocks a step while they last: one test for both.
    for (; i + 32 <= n; i += 32) {
      const unsigned low = StopBits<Stops...>(Load16(p + i));
      const unsigned high = StopBits<Stops...>(Load16(p + i + 16));
      if ((low | high) != 0) {
        const unsigned bits = low | high << 16;
        return i + static_cast<unsigned>(__builtin_ctz(bits));
      }
    }
    for (; i + 16 <= n; i += 16) {
      if (const unsigned bits = StopBits<Stops...>(Load16(p + i)); bits != 0) {
        return i + static_cast<unsigned>(__builtin_ctz(bits));
      }
    }
    if (i >= n) return n;
    const unsigned bits = StopBits<Stops...>(Load16(p + n - 16)) >> (i - (n - 16));
    return bits != 0 ? i + static_cast<unsigned>(__builtin_ctz(bits)) : n;
  }
  const std::size_t rest = n - i;
  // Two blocks of eight (or four), the first at `i`, the second ending at
  // `n`: when the first has no stop, the second's first stop is the run's
  // end, as the bytes it shares with the first are plain.
  std::size_t half;
  __m128i v;
  if (rest >= 8) {
    half = 8;
    v = _mm_unpacklo_epi64(Load8(p + i), Load8(p + n - 8));
  } else if (rest >= 4) {
    half = 4;
    v = _mm_unpacklo_epi32(Load4(p + i), Load4(p + n - 4));
  } else {
    while (i < n && kPlainByte<Stops...>[static_cast<unsigned char>(p[i])]) ++i;
    return i;
  }
  // Bytes past the two halves are zero, which would read as stops.
  const unsigned bits = StopBits<Stops...>(v) & ((1u << (2 * half)) - 1);
  const unsigned first = bits & ((1u << half) - 1);
  if (first != 0) return i + static_cast<unsigned>(__builtin_ctz(first));
  const unsigned second = bits >> half;
  return second != 0 ? n - half + static_cast<unsigned>(__builtin_ctz(second)) : n;
}
#endif

}  // namespace internal

// Where the run of bytes from 0x20 to 0x7F that starts at `from` ends: at the
// first byte outside that range or equal to one of `Stops`, or at the end.
// `from` is at most `s.size()`.
template <char... Stops>
std::size_t PlainRunEnd(std::string_view s, std::size_t from) {
#if defined(__SSE2__)
  return internal::PlainRunEndSse2<Stops...>(s, from);
#else
  return internal::PlainRunEndPortable<Stops...>(s, from);
#endif
}

}  // namespace brenvix::text
