/*
 * Decodes, encodes, quotes, trims, compares and percent-decodes text, keeping no state between
 * calls. DecodeUtf8 is the base for validation and quoting, which both step by the size it
 * returns. Both quoting functions run one shared loop and differ only in the predicate that picks
 * which characters beyond ASCII to escape. The trimming functions return views, so the caller's
 * bytes must outlive the result.
 */
#include "platform/core/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace brenvix::text {

// The caller keeps `at` below s.size(), as the first byte is read unchecked. A failure has size 1,
// so a caller can step past the bad byte and try the next.
Utf8Char DecodeUtf8(std::string_view s, std::size_t at) {
  constexpr Utf8Char kInvalid{kReplacementChar, 1, false};
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and lead bytes from F5 on would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (n > s.size() - at) return kInvalid;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: E2 80 A8 builds up 0x2, 0x80 and then 0x2028.
    cp = (cp << 6) | (b & 0x3F);
  }
  // These have the right bit patterns but are still invalid: E0 80 AF is an overlong 0x2F, ED A0
  // 80 the surrogate 0xD800, and F4 90 80 80 comes to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, n, true};
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = DecodeUtf8(s, i);
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Replacing what UTF-8 cannot encode keeps the appended bytes valid.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 splits into 3 and 0x29, giving C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, just past this range, has no width and does not count as a space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Looks only at bit patterns, so C0 AF counts as 2 although DecodeUtf8 rejects it. A broken or
// cut-off sequence counts as 1, and only the end of the text gives 0.
std::size_t Utf8LengthAt(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[at]);
  const std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (n > s.size() - at) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[at + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

namespace {

// The characters beyond ASCII that neither form of quoting keeps: C1
// controls, the line and paragraph separators and the byte order mark.
bool NeverKept(char32_t cp) { return cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF; }

// Format characters that show nothing (the soft hyphen, zero-width,
// bidirectional and invisible operators), private-use characters and
// noncharacters.
bool Unprintable(char32_t cp) {
  // The last test matches the final two code points of every plane, such as U+FFFF and U+1FFFE.
  return NeverKept(cp) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
         (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE;
}

template <typename Escaped>
std::string QuoteWith(std::string_view s, Escaped escaped) {
  auto control = [](std::string& out, unsigned char c) {
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        out += fmt::format("\\x{:02x}", c);
    }
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscaped(out, s.substr(i, 1), control);
      ++i;
      continue;
    }
    const Utf8Char d = DecodeUtf8(s, i);
    if (!d.valid) {
      // The raw byte is shown rather than a replacement character, so different bad bytes stay
      // distinguishable in the output.
      out += fmt::format("\\x{:02x}", c);
    } else if (!escaped(d.code_point)) {
      out.append(s.substr(i, d.size));
    } else if (d.code_point < 0x10000) {
      // Four digits suffice below 0x10000; U+1FFFE needs the longer form, \U0001fffe.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.code_point));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(d.code_point));
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, NeverKept); }

std::string QuotePrintableOnly(std::string_view s) { return QuoteWith(s, Unprintable); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // The last search cannot fail, since a non-space was found at b. For " ab " b is 1 and the last
  // is 2, so the length is 2.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

namespace {

// `w` with each of its eight bytes from 'A' to 'Z' made lower case.
std::uint64_t LowerAscii8(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Per byte, with its top bit cleared (no carry leaves a byte): the top
  // bit of `h + 0x3F` says "at least 'A'", of `h + 0x25` "past 'Z'".
  const std::uint64_t h = w & ~kHighs;
  const std::uint64_t at_least_a = h + kOnes * (0x80 - 'A');
  const std::uint64_t past_z = h + kOnes * (0x80 - 'Z' - 1);
  // Bytes that had their top bit set are excluded by ~w: 0xC1 would otherwise pass for 'A', whose
  // low seven bits it shares.
  const std::uint64_t upper = at_least_a & ~past_z & ~w & kHighs;
  // Shifting 0x80 right by two gives 0x20, the bit that turns 'A' (0x41) into 'a' (0x61).
  return w | (upper >> 2);
}

}  // namespace

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x, y;
    // Copying avoids unaligned reads, and byte order does not matter because each byte is folded
    // on its own.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y && LowerAscii8(x) != LowerAscii8(y)) return false;
  }
  // The tail shorter than eight bytes is folded singly: 11 bytes take one block and three steps
  // here.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::size_t> PercentDecode(std::string_view s, bool plus_is_space) {
  // Most path segments and query values hold nothing to decode.
  if (s.find('%') == std::string_view::npos &&
      (!plus_is_space || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  // Decoding never lengthens the text, so this is enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%') {
      // The length is tested first so that neither digit is read past the end. The error is the
      // position of the '%': "a%4" gives 1.
      if (s.size() - i < 3 || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return std::unexpected(i);
      }
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The result is not decoded again, so "%2541" becomes
      // "%41".
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace brenvix::text
