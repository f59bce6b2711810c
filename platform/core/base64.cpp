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
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdTable = MakeTable(kStdChars);
constexpr auto kUrlTable = MakeTable(kUrlChars);

}  // namespace

std::string Encode(std::span<const unsigned char> data, Encoding enc) {
  const char* chars = enc.alphabet == Alphabet::kStd ? kStdChars : kUrlChars;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (rest == 2) out += chars[(v >> 6) & 63];
    if (enc.padding == Padding::kPadded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string Encode(std::string_view data, Encoding enc) {
  return Encode(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()), enc);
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

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const std::int8_t v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace brenvix::base64
