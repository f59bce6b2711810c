// Finding the end of a run of printable ASCII in strings that the JSON
// reader and writer carry whole (tokens, keys, base64 text).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace brenvix::text {

// Where the run of bytes from 0x20 to 0x7F that starts at `from` ends: at the
// first byte outside that range or equal to one of `Stops`, or at the end.
// Eight bytes are checked at a time.
template <char... Stops>
std::size_t PlainRunEnd(std::string_view s, std::size_t from) {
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
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || ((c == static_cast<unsigned char>(Stops)) || ...)) break;
  }
  return i;
}

}  // namespace brenvix::text
