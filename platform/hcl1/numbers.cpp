/*
 * Turns text into 64-bit integers and doubles, giving nullopt when the text does not fit the
 * grammar or the range. ParseInt strips the sign, lets ParseUint read the magnitude in the base
 * its prefix selects, then fits that into the signed range. ParseFloat takes its own path through
 * std::from_chars. Both routes share UnderscoreOK, which must see the text before its prefix or
 * underscores are removed.
 */
#include "platform/hcl1/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace brenvix::hcl1 {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits, or between a base prefix and
// a digit.
bool UnderscoreOK(std::string_view s) {
  // The class of the last character: '^' for none yet, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. In "1__0" the second underscore finds '_' rather than '0'
  // and fails.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Larger than the bases used here, so the d >= base test in ParseUint rejects the character.
  return 99;
}

// Drops a leading "+" or "-"; true for "-".
bool TakeSign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  const bool neg = s[0] == '-';
  s.remove_prefix(1);
  return neg;
}

}  // namespace

std::optional<std::uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::string_view whole = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // A lone "0" leaves nothing to read and n stays 0. "0x" is too short for a prefix and lands
      // here too, where 'x' is no octal digit.
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. For
    // 18446744073709551616 the last step has n = 1844674407370955161 and d = 6; the quotient is
    // 1844674407370955160, so the value is refused.
    if (n > (kMax - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(whole)) return std::nullopt;
  return n;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  const bool neg = TakeSign(digits);
  auto u = ParseUint(digits);
  if (!u) return std::nullopt;
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (*u > kLimit) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  // The negative range reaches one further than the positive. That magnitude, 9223372036854775808,
  // gets its own return because it has no positive int64_t to negate.
  if (*u > kLimit + 1) return std::nullopt;
  if (*u == kLimit + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*u);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  const bool neg = TakeSign(body);
  std::string lower;
  for (char c : body) lower.push_back(Lower(c));
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower.find('_') != std::string::npos) {
    if (!UnderscoreOK(s)) return std::nullopt;
    std::erase(lower, '_');
  }
  auto format = std::chars_format::general;
  std::string_view text = lower;
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
    // Hexadecimal floats need their binary exponent.
    if (text.find('p') == std::string_view::npos) return std::nullopt;
    format = std::chars_format::hex;
    text.remove_prefix(2);
  }
  // The plain grammar: digits with an optional point, then an optional
  // exponent; at least one digit before the exponent.
  bool digit = false;
  for (char c : text) {
    if (c == 'e' || c == 'p') break;
    if ((c >= '0' && c <= '9') || (format == std::chars_format::hex && c >= 'a' && c <= 'f')) {
      digit = true;
    }
  }
  if (!digit) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, format);
  // Leftover characters fail the parse: "1.5x" stops at 'x', and "1e" stops at 'e' for want of
  // exponent digits.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow does not convert.
    std::string probe =
        format == std::chars_format::hex ? "0x" + std::string(text) : std::string(text);
    errno = 0;
    // std::from_chars reports overflow and underflow as the same error and leaves v untouched, so
    // strtod tells them apart: "1e400" gives infinity, "1e-400" gives 0.
    const double big = std::strtod(probe.c_str(), nullptr);
    if (std::isinf(big) || std::fabs(big) == HUGE_VAL) return std::nullopt;
    v = big;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace brenvix::hcl1
