/*
 * Turns signed nanosecond counts into text and back. Formatting takes the sign off, picks a unit
 * by magnitude and lets a shared helper print the decimal part. Parsing takes the sign off, then
 * loops over pairs of number and unit, adding each to an unsigned total. The sign is applied last,
 * when it decides whether 2^63 itself fits.
 */
#include "platform/core/duration.h"

#include <cstdint>
#include <limits>

namespace brenvix {
namespace {

// Appends the integer part and `prec` fraction digits of `v` / 10^prec,
// without trailing zeros and without a lone decimal point.
void AppendScaled(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits(static_cast<std::size_t>(prec), '0');
  // Fills from the right, so leading zeros stay: 1001000 with six digits leaves 001000, trimmed to
  // 001 and printed as 1.001.
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

constexpr std::uint64_t kNs = 1;
constexpr std::uint64_t kUs = 1000 * kNs;
constexpr std::uint64_t kMs = 1000 * kUs;
constexpr std::uint64_t kSec = 1000 * kMs;
constexpr std::uint64_t kMin = 60 * kSec;
constexpr std::uint64_t kHour = 60 * kMin;
// 2^63 is the magnitude of the smallest int64 and one more than the largest, so it stays valid
// until the sign is known.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

// Zero marks an unknown unit, as no real one has that size; the caller must test for it before
// dividing by the result.
std::uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return kNs;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // Unsigned negation keeps the most negative value representable.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) u = ~u + 1;
  std::string out;
  if (n < 0) out += '-';
  if (u < kUs) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < kMs) {
    AppendScaled(out, u, 3);
    out += "\u00b5s";
  } else if (u < kSec) {
    AppendScaled(out, u, 6);
    out += "ms";
  } else {
    const std::uint64_t hours = u / kHour;
    const std::uint64_t minutes = (u / kMin) % 60;
    const std::uint64_t rest = u % kMin;  // seconds and fraction, in ns
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    AppendScaled(out, rest, 9);
    out += 's';
  }
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Failf("time: invalid duration \"{}\"", orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so -0 and +0 pass here too; this is the one number allowed without a
  // unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying: v is then at most 922337203685477580, so ten times it plus 9
      // cannot wrap 64 bits, and the test below catches what exceeds 2^63.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part: digits past what fits are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Surplus digits are still consumed, but f and scale stop together, so f / scale keeps its
        // value.
        if (overflow) continue;
        if (f > (std::numeric_limits<std::uint64_t>::max() >> 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && !(s[i] == '.' || IsDigit(s[i])); ++i) {
    }
    if (i == 0) return Failf("time: missing unit in duration \"{}\"", orig);
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return Failf("time: unknown unit \"{}\" in duration \"{}\"", unit_text, orig);
    }
    // Dividing avoids a wrapped product: 2^63 ns holds 2562047 whole hours, so 3000000h is refused
    // here.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, 5 * (3.6e12 / 10) adds 1.8e12 ns to 3.6e12, which makes 90 minutes; the cast
      // drops any part below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) {
    // -2^63 is representable; negate in unsigned space.
    return Duration(static_cast<std::int64_t>(~total + 1));
  }
  // Only the negative branch can hold exactly 2^63.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace brenvix
