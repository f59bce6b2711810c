/*
 * Quotes strings, formats floats and compares texts without regard to case. GoQuote and EqualFold
 * both walk their UTF-8 input through DecodeRune, which reports a malformed sequence as length 0;
 * they then treat that single byte on its own, so the walk goes on past it. The case tables come
 * from a locale that is loaded once, on first use, and shared by later calls. FormatFloat32G
 * stands apart and uses none of this.
 */
#include "client/xrm/go_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <locale>

namespace xrm::internal {

namespace {

// The length of the UTF-8 sequence at `s[i]` and its code point, or 0.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* out) {
  // No bounds check here: `i` must be inside `s`, and the later bytes are read only after the
  // length test below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  // The lead byte gives the length; 0x80 to 0xC1 can't start a valid sequence and give 0. For C3
  // A9, n is 2, the mask 0x1F leaves 3, and (3 << 6) | 0x29 is U+00E9.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  char32_t r = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Refuses longer encodings than needed (E0 80 80 would decode to 0), values above U+10FFFF and
  // surrogates.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  *out = r;
  return n;
}

bool Printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  // Ignoring the lowest bit matches the last two code points of each plane, such as U+FFFE and
  // U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// Lower and upper case of a character by the UTF-8 locale's tables (plain
// ASCII rules when the locale is missing).
const std::ctype<wchar_t>* WideCType() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Static because the returned pointer refers to a facet owned by this locale, which must
      // live as long as the pointer is used.
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

bool RuneFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  auto ascii_lower = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  const std::ctype<wchar_t>* ct = WideCType();
  if (ct == nullptr || (a < 0x80 && b < 0x80)) return ascii_lower(a) == ascii_lower(b);
  wchar_t wa = static_cast<wchar_t>(a), wb = static_cast<wchar_t>(b);
  // Both directions are compared because some letters share only one: the two small sigmas differ
  // in lower case but have the same capital.
  return ct->tolower(wa) == ct->tolower(wb) || ct->toupper(wa) == ct->toupper(wb);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = 0, rb = 0;
    std::size_t na = DecodeRune(a, i, &ra), nb = DecodeRune(b, j, &rb);
    // A malformed byte equals only the same malformed byte, and not a valid character.
    if (na == 0 || nb == 0) {
      if (na != nb || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (!RuneFoldEqual(ra, rb)) return false;
    i += na;
    j += nb;
  }
  // Both texts must be used up, so a prefix isn't equal to the longer text. Byte lengths may
  // differ, as the two cases of a letter can differ in size.
  return i == a.size() && j == b.size();
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // Advanced before the switch, since its `continue` goes to the next round of the loop; the
    // character's own bytes are therefore at i - n.
    i += n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (Printable(r)) {
      out.append(s.substr(i - n, n));
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string FormatFloat32G(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides the layout. 1500000 gives
  // "1.5e+06" and stays so; 0.0001 gives "1e-04", whose exponent -4 is still in range, so it is
  // rewritten as "0.0001".
  auto res = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (f == 0.0f) exp = 0;
  if (exp < -4 || exp >= 6) return sci;  // "1.5e+06", "1e-05", like %g
  res = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace xrm::internal
