#include "platform/core/base64.h"

#include <array>
#include <cstdint>

namespace brenvix::base64 {
namespace {

constexpr char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> MakeTable(const char* chars) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdTable = MakeTable(kStdChars);
constexpr auto kUrlTable = MakeTable(kUrlChars);

}  // namespace

std::size_t EncodedLength(std::size_t n, Encoding enc) {
  const std::size_t rest = n % 3;
  const std::size_t tail = rest == 0 ? 0 : enc.padding == Padding::kPadded ? 4 : rest + 1;
  return n / 3 * 4 + tail;
}

void AppendEncoded(std::string& out, std::span<const unsigned char> data, Encoding enc) {
  const char* chars = enc.alphabet == Alphabet::kStd ? kStdChars : kUrlChars;
  const std::size_t whole = data.size() / 3 * 3;
  const std::size_t rest = data.size() - whole;
  const std::size_t at = out.size();
  out.resize(at + EncodedLength(data.size(), enc));
  char* p = out.data() + at;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    *p++ = chars[(v >> 18) & 63];
    *p++ = chars[(v >> 12) & 63];
    *p++ = chars[(v >> 6) & 63];
    *p++ = chars[v & 63];
  }
  if (rest > 0) {
    std::uint32_t v = data[whole] << 16;
    if (rest == 2) v |= data[whole + 1] << 8;
    *p++ = chars[(v >> 18) & 63];
    *p++ = chars[(v >> 12) & 63];
    if (rest == 2) *p++ = chars[(v >> 6) & 63];
    if (enc.padding == Padding::kPadded) *p++ = '=';
    if (enc.padding == Padding::kPadded && rest == 1) *p++ = '=';
  }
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
  const auto& table = enc.alphabet == Alphabet::kStd ? kStdTable : kUrlTable;
  std::size_t pad = 0;
  if (enc.padding == Padding::kPadded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  if (enc.padding == Padding::kPadded && pad != (rest == 0 ? 0 : 4 - rest)) return std::nullopt;

  std::string out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  char* p = out.data();
  auto at = [&](std::size_t i) { return table[static_cast<unsigned char>(text[i])]; };
  const std::size_t whole = text.size() - rest;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::int8_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 |
                            static_cast<std::uint32_t>(b) << 12 |
                            static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
    *p++ = static_cast<char>(v >> 16);
    *p++ = static_cast<char>(v >> 8);
    *p++ = static_cast<char>(v);
  }
  if (rest > 0) {
    // Two or three characters: one or two bytes, and the bits past them zero.
    const std::int8_t a = at(whole), b = at(whole + 1), c = rest == 3 ? at(whole + 2) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 |
                            static_cast<std::uint32_t>(b) << 12 |
                            static_cast<std::uint32_t>(c) << 6;
    *p++ = static_cast<char>(v >> 16);
    if (rest == 3) *p++ = static_cast<char>(v >> 8);
    if ((rest == 2 ? v & 0xFFFF : v & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace brenvix::base64
