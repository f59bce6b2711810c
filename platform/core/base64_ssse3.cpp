#include "platform/core/base64_ssse3.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brenvix::base64::internal {

#if defined(__x86_64__)

bool HaveSsse3() {
  // Static initializers encode too (the API-key JWS header), maybe before
  // the constructor that fills the CPU model has run: it is filled here.
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}

namespace {

// For each alphabet, what is added to a symbol's 6-bit value to make its
// byte, chosen by a class of the value (0 for 26..51, 1..10 for 52..61, 11
// and 12 for the last two, 13 for 0..25), and the symbols' validity by
// nibbles: a byte is in the alphabet when the bits its high nibble selects
// in `hi` and its low nibble in `lo` share none. `special` marks the one
// symbol whose high nibble it shares with others that need another value
// (/ in the standard alphabet, _ in the URL one): its lookup index is moved
// by `special_shift`.
struct Constants {
  __m128i encode_shift;
  __m128i lo;
  __m128i hi;
  __m128i roll;
  char special;
  char special_shift;
};

Constants ConstantsFor(Alphabet alphabet) {
  if (alphabet == Alphabet::kStd) {
    return Constants{
        _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0),
        _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                      0x1B, 0x1B, 0x1A),
        _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                      0x10, 0x10, 0x10),
        // '+' 19, '/' 16 (at index 1), digits 4, upper case -65, lower case -71.
        _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0),
        '/',
        -1,
    };
  }
  return Constants{
      _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 65, 0, 0),
      // High nibble 2 allows only '-', 5 also '_', 7 nothing past 'z'.
      _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x3B, 0x3B,
                    0x3A, 0x3B, 0x33),
      _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x20, 0x10, 0x10, 0x10, 0x10, 0x10,
                    0x10, 0x10, 0x10),
      // '-' 17, digits 4, upper case -65, lower case -71, '_' -32 (at index 8).
      _mm_setr_epi8(0, 0, 17, 4, -65, -65, -71, -71, -32, 0, 0, 0, 0, 0, 0, 0),
      '_',
      3,
  };
}

}  // namespace

__attribute__((target("ssse3"))) std::size_t EncodeBlocksSsse3(const unsigned char* in,
                                                               std::size_t n, char* out,
                                                               Alphabet alphabet) {
  const Constants k = ConstantsFor(alphabet);
  // Each group of three bytes spread over a 32-bit lane as b1 b0 b2 b1.
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, out += 16) {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    // The four 6-bit values of each lane into its four bytes.
    const __m128i ac =
        _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i bd =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(ac, bd);
    // The class of each value, then its symbol.
    __m128i cls = _mm_subs_epu8(values, _mm_set1_epi8(51));
    const __m128i below26 = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    cls = _mm_or_si128(cls, _mm_and_si128(below26, _mm_set1_epi8(13)));
    v = _mm_add_epi8(values, _mm_shuffle_epi8(k.encode_shift, cls));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  }
  return i;
}

__attribute__((target("ssse3"))) std::ptrdiff_t DecodeBlocksSsse3(const char* in, std::size_t n,
                                                                  char* out, const char* out_end,
                                                                  Alphabet alphabet) {
  const Constants k = ConstantsFor(alphabet);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i special = _mm_set1_epi8(k.special);
  const __m128i special_shift = _mm_set1_epi8(k.special_shift);
  // The 24 bits of each lane, most significant byte first, packed.
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const auto room = static_cast<std::size_t>(out_end - out);
  const std::size_t blocks = room < 16 ? 0 : std::min(n / 16, (room - 16) / 12 + 1);
  std::size_t i = 0;
  for (const std::size_t stop = blocks * 16; i < stop; i += 16, out += 12) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(s, 4), nibble);
    const __m128i lo_nibbles = _mm_and_si128(s, nibble);
    const __m128i bad =
        _mm_and_si128(_mm_shuffle_epi8(k.lo, lo_nibbles), _mm_shuffle_epi8(k.hi, hi_nibbles));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) return -1;
    const __m128i shifted = _mm_and_si128(_mm_cmpeq_epi8(s, special), special_shift);
    const __m128i values =
        _mm_add_epi8(s, _mm_shuffle_epi8(k.roll, _mm_add_epi8(hi_nibbles, shifted)));
    // Pairs of values into 12 bits, pairs of those into 24.
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(lanes, pack));
  }
  return static_cast<std::ptrdiff_t>(i);
}

#else

bool HaveSsse3() { return false; }
std::size_t EncodeBlocksSsse3(const unsigned char*, std::size_t, char*, Alphabet) { return 0; }
std::ptrdiff_t DecodeBlocksSsse3(const char*, std::size_t, char*, const char*, Alphabet) {
  return 0;
}

#endif

}  // namespace brenvix::base64::internal
