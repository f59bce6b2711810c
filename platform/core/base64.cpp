#include "platform/core/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/core/base64_ssse3.h"

namespace brenvix::base64 {
namespace {

constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* Chars(Alphabet a) { return a == Alphabet::kStd ? kStdChars : kUrlChars; }

// The two symbols of every 12-bit value, in text order: encoding looks up
// two symbols at a time.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable MakePairs(const char* chars) {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) t[v] = {chars[v >> 6], chars[v & 63]};
  return t;
}
constexpr PairTable kStdPairs = MakePairs(kStdChars);
constexpr PairTable kUrlPairs = MakePairs(kUrlChars);

// For decoding, the value of each symbol already shifted to its place in a
// group of four (18, 12, 6 and 0 bits up). Any byte outside the alphabet
// has all bits set, so one test of the top byte of the four values ORed
// together finds it.
constexpr std::uint32_t kBad = 0xFFFFFFFF;
using SymbolTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr SymbolTables MakeSymbols(const char* chars) {
  SymbolTables t{};
  for (auto& place : t) place.fill(kBad);
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(chars[v]);
    for (int place = 0; place < 4; ++place) t[place][c] = v << (18 - 6 * place);
  }
  return t;
}
constexpr SymbolTables kStdSymbols = MakeSymbols(kStdChars);
constexpr SymbolTables kUrlSymbols = MakeSymbols(kUrlChars);

// `v`'s bytes from the most significant down, as they lie in memory.
template <typename T>
T BigEndian(T v) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  }
  return v;
}

// `simd`: whole blocks of long inputs go to the SSSE3 code first.
void EncodeTo(char* p, const unsigned char* data, std::size_t n, Encoding enc, bool simd) {
  const PairTable& pairs = enc.alphabet == Alphabet::kStd ? kStdPairs : kUrlPairs;
  std::size_t i = 0;
  if (simd) {
    i = internal::EncodeBlocksSsse3(data, n, p, enc.alphabet);
    p += i / 3 * 4;
  }
  // Six bytes to eight symbols a step, read as one word (two bytes past
  // the six are read, so the step stops eight bytes from the end).
  for (; i + 8 <= n; i += 6, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w = BigEndian(w);
    std::memcpy(p, pairs[w >> 52].data(), 2);
    std::memcpy(p + 2, pairs[(w >> 40) & 0xFFF].data(), 2);
    std::memcpy(p + 4, pairs[(w >> 28) & 0xFFF].data(), 2);
    std::memcpy(p + 6, pairs[(w >> 16) & 0xFFF].data(), 2);
  }
  for (; i + 3 <= n; i += 3, p += 4) {
    const std::uint32_t v =
        std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    std::memcpy(p, pairs[v >> 12].data(), 2);
    std::memcpy(p + 2, pairs[v & 0xFFF].data(), 2);
  }
  const std::size_t rest = n - i;
  if (rest > 0) {
    const char* chars = Chars(enc.alphabet);
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    *p++ = chars[(v >> 18) & 63];
    *p++ = chars[(v >> 12) & 63];
    if (rest == 2) *p++ = chars[(v >> 6) & 63];
    if (enc.padding == Padding::kPadded) *p++ = '=';
    if (enc.padding == Padding::kPadded && rest == 1) *p++ = '=';
  }
}

// Takes the padding off `text` and gives the length of what it decodes to,
// or -1 when its length or padding cannot be base64 of `enc`.
std::ptrdiff_t DecodedLength(std::string_view& text, Encoding enc) {
  std::size_t pad = 0;
  if (enc.padding == Padding::kPadded) {
    if (text.size() % 4 != 0) return -1;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return -1;
  if (enc.padding == Padding::kPadded && pad != (rest == 0 ? 0 : 4 - rest)) return -1;
  return static_cast<std::ptrdiff_t>(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
}

// Decodes `text` (its padding taken off) into the `out_len` bytes at `out`.
// False on a symbol outside the alphabet or bits set past the last byte.
bool DecodeBody(char* out, std::size_t out_len, std::string_view text, Alphabet alphabet,
                bool simd) {
  const SymbolTables& t = alphabet == Alphabet::kStd ? kStdSymbols : kUrlSymbols;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t rest = text.size() % 4;
  const std::size_t whole = text.size() - rest;
  auto group = [&](std::size_t i) {
    return t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
  };
  char* p = out;
  std::size_t i = 0;
  if (simd) {
    const std::ptrdiff_t done =
        internal::DecodeBlocksSsse3(text.data(), whole, out, out + out_len, alphabet);
    if (done < 0) return false;
    i = static_cast<std::size_t>(done);
    p += i / 4 * 3;
  }
  // Eight symbols to six bytes a step, written as one word while two bytes
  // of room remain past them (the next step overwrites those).
  const std::size_t room = static_cast<std::size_t>(out + out_len - p);
  const std::size_t steps = room < 8 ? 0 : std::min((whole - i) / 8, (room - 8) / 6 + 1);
  for (const std::size_t stop = i + steps * 8; i < stop; i += 8, p += 6) {
    const std::uint32_t a = group(i), b = group(i + 4);
    if ((a | b) >> 24 != 0) return false;
    const std::uint64_t w = BigEndian(std::uint64_t{a} << 40 | std::uint64_t{b} << 16);
    std::memcpy(p, &w, 8);
  }
  for (; i < whole; i += 4, p += 3) {
    const std::uint32_t v = group(i);
    if (v >> 24 != 0) return false;
    p[0] = static_cast<char>(v >> 16);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v);
  }
  if (rest > 0) {
    // Two or three symbols: one or two bytes, and the bits past them zero.
    std::uint32_t v = t[0][in[i]] | t[1][in[i + 1]];
    if (rest == 3) v |= t[2][in[i + 2]];
    if (v >> 24 != 0) return false;
    *p++ = static_cast<char>(v >> 16);
    if (rest == 3) *p++ = static_cast<char>(v >> 8);
    if ((rest == 2 ? v & 0xFFFF : v & 0xFF) != 0) return false;
  }
  return true;
}

void AppendEncodedWith(std::string& out, std::span<const unsigned char> data, Encoding enc,
                       bool simd) {
  const std::size_t at = out.size();
  const std::size_t len = EncodedLength(data.size(), enc);
  // The size handed to the callback is not used: libstdc++ 12 passes the
  // grown capacity there rather than the size asked for.
  out.resize_and_overwrite(at + len, [&](char* p, std::size_t) {
    EncodeTo(p + at, data.data(), data.size(), enc, simd);
    return at + len;
  });
}

std::optional<std::string> DecodeWith(std::string_view text, Encoding enc, bool simd) {
  const std::ptrdiff_t len = DecodedLength(text, enc);
  if (len < 0) return std::nullopt;
  bool ok = false;
  std::string out;
  out.resize_and_overwrite(static_cast<std::size_t>(len), [&](char* p, std::size_t) {
    ok = DecodeBody(p, static_cast<std::size_t>(len), text, enc.alphabet, simd);
    return static_cast<std::size_t>(len);
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::size_t EncodedLength(std::size_t n, Encoding enc) {
  const std::size_t rest = n % 3;
  const std::size_t tail = rest == 0 ? 0 : enc.padding == Padding::kPadded ? 4 : rest + 1;
  return n / 3 * 4 + tail;
}

void AppendEncoded(std::string& out, std::span<const unsigned char> data, Encoding enc) {
  AppendEncodedWith(out, data, enc, internal::HaveSsse3());
}

void AppendEncoded(std::string& out, std::string_view data, Encoding enc) {
  AppendEncoded(out, std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()),
                enc);
}

std::string Encode(std::span<const unsigned char> data, Encoding enc) {
  std::string out;
  AppendEncoded(out, data, enc);
  return out;
}

std::string Encode(std::string_view data, Encoding enc) {
  std::string out;
  AppendEncoded(out, data, enc);
  return out;
}

std::optional<std::string> Decode(std::string_view text, Encoding enc) {
  return DecodeWith(text, enc, internal::HaveSsse3());
}

namespace internal {

std::string EncodePortable(std::string_view data, Encoding enc) {
  std::string out;
  AppendEncodedWith(
      out, std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()), enc, false);
  return out;
}

std::optional<std::string> DecodePortable(std::string_view text, Encoding enc) {
  return DecodeWith(text, enc, false);
}

}  // namespace internal

}  // namespace brenvix::base64
