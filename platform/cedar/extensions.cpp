/*
 * Converts IP addresses with an optional prefix, and four-place decimals, between text and the
 * values the evaluator compares. The parsers are strict: they consume the whole input or return
 * nullopt with a reason in `why`. Addresses become bytes in network order plus a prefix length, so
 * loopback, multicast and range tests all reduce to SamePrefix through IsInRange. Decimals become
 * a 64-bit integer scaled by 10,000.
 */
#include "platform/cedar/extensions.h"

#include <fmt/format.h>

#include <cstdint>

#include "platform/core/text.h"

namespace brenvix::cedar {
namespace {

// Accepts ASCII digits only, whatever the locale, and is well defined for negative char values,
// unlike std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads at most three digits per part, so `v` stays within 999. A fourth digit is left in place
// and fails the dot test or the final length test. `out` may be partly written on failure.
bool ParseV4(std::string_view s, std::uint8_t* out) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    // A lone "0" passes, but "08" is refused for its leading zero.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Parses up to `max` groups of 1-4 hex digits separated by ':'.
bool ParseGroups(std::string_view s, std::uint16_t* groups, int max, int* count) {
  *count = 0;
  // No groups at all is a success, which lets either side of "::" be empty.
  if (s.empty()) return true;
  std::size_t i = 0;
  while (true) {
    if (*count == max) return false;
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && text::HexDigitValue(s[i]) >= 0 && i - start < 4) {
      v = v * 16 + text::HexDigitValue(s[i++]);
    }
    if (i == start) return false;
    groups[(*count)++] = static_cast<std::uint16_t>(v);
    if (i == s.size()) return true;
    if (s[i] != ':') return false;
    ++i;
    // Text ending in a single colon, such as "1:", is refused.
    if (i == s.size()) return false;
  }
}

bool ParseV6(std::string_view s, std::uint8_t* out) {
  std::uint16_t head[8], tail[8];
  int nh = 0, nt = 0;
  std::size_t dc = s.find("::");
  if (dc == std::string_view::npos) {
    if (!ParseGroups(s, head, 8, &nh) || nh != 8) return false;
  } else {
    // Searching from dc + 1 catches overlapping pairs too, so ":::" is refused as well as
    // "1::2::3".
    if (s.find("::", dc + 1) != std::string_view::npos) return false;
    if (!ParseGroups(s.substr(0, dc), head, 7, &nh)) return false;
    if (!ParseGroups(s.substr(dc + 2), tail, 7, &nt)) return false;
    // "::" has to stand for at least one zero group, so at most seven may be written out.
    if (nh + nt > 7) return false;
  }
  std::uint16_t all[8] = {};
  for (int k = 0; k < nh; ++k) all[k] = head[k];
  // The tail is aligned to the end and the gap stays zero. In "2001:db8::1" the head fills groups
  // 0 and 1, and the single tail group lands in all[7].
  for (int k = 0; k < nt; ++k) all[8 - nt + k] = tail[k];
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(all[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(all[k] & 0xff);
  }
  return true;
}

// True when the first `bits` bits of a and b agree.
bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int bits) {
  int k = 0;
  for (; bits >= 8; bits -= 8, ++k) {
    if (a[k] != b[k]) return false;
  }
  // Must come before the partial-byte step: after 128 matching bits `k` is 16, one past the end of
  // the arrays.
  if (bits == 0) return true;
  // Keeps the top `bits` bits of the byte. A /29 leaves 5 bits after three whole bytes, giving
  // mask 0xf8, under which 7 equals 0 but 8 doesn't.
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - bits));
  return (a[k] & mask) == (b[k] & mask);
}

}  // namespace

std::optional<IpAddr> ParseIpAddr(std::string_view text, std::string* why) {
  std::string_view addr = text;
  std::optional<std::string_view> prefix;
  // Splits at the first slash; a second one ends up in the prefix and fails the digit check.
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    prefix = text.substr(slash + 1);
  }
  IpAddr ip;
  if (addr.find(':') != std::string_view::npos) {
    if (addr.find('.') != std::string_view::npos) {
      *why = fmt::format("IPv4 embedded in IPv6 is not accepted: `{}`", text);
      return std::nullopt;
    }
    ip.v6 = true;
    if (!ParseV6(addr, ip.bytes.data())) {
      *why = fmt::format("invalid IP address: {}", text);
      return std::nullopt;
    }
    // Without a prefix the value is a single address. The full length also serves as the upper
    // limit for a written prefix below.
    ip.prefix = 128;
  } else {
    if (!ParseV4(addr, ip.bytes.data())) {
      *why = fmt::format("invalid IP address: {}", text);
      return std::nullopt;
    }
    ip.prefix = 32;
  }
  if (prefix) {
    std::string_view p = *prefix;
    // Three digits at most keep `n` below 1000, so the conversion can't overflow.
    bool digits = !p.empty() && p.size() <= 3;
    for (char c : p) digits = digits && IsDigit(c);
    if (!digits || (p.size() > 1 && p[0] == '0')) {
      *why = fmt::format("invalid prefix `{}`", p);
      return std::nullopt;
    }
    int n = 0;
    for (char c : p) n = n * 10 + (c - '0');
    if (n > ip.prefix) {
      *why = fmt::format("prefix `{}` is too long", p);
      return std::nullopt;
    }
    ip.prefix = static_cast<std::uint8_t>(n);
  }
  // Bits beyond the prefix are kept as written; IsInRange ignores them when this value is the
  // range.
  return ip;
}

std::string FormatIpAddr(const IpAddr& ip) {
  std::string out;
  if (!ip.v6) {
    out = fmt::format("{}.{}.{}.{}", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
    if (ip.prefix != 32) out += fmt::format("/{}", ip.prefix);
    return out;
  }
  // Writes all eight groups without shortening to "::", so equal addresses always give the same
  // text.
  for (int k = 0; k < 8; ++k) {
    if (k) out += ':';
    out += fmt::format("{:x}", (ip.bytes[2 * k] << 8) | ip.bytes[2 * k + 1]);
  }
  if (ip.prefix != 128) out += fmt::format("/{}", ip.prefix);
  return out;
}

bool IsLoopback(const IpAddr& ip) {
  IpAddr range;
  range.v6 = ip.v6;
  if (ip.v6) {
    range.bytes[15] = 1;
    range.prefix = 128;
  } else {
    range.bytes[0] = 127;
    range.prefix = 8;
  }
  return IsInRange(ip, range);
}

bool IsMulticast(const IpAddr& ip) {
  IpAddr range;
  range.v6 = ip.v6;
  if (ip.v6) {
    range.bytes[0] = 0xff;
    range.prefix = 8;
  } else {
    range.bytes[0] = 224;
    range.prefix = 4;
  }
  return IsInRange(ip, range);
}

bool IsInRange(const IpAddr& ip, const IpAddr& range) {
  // A shorter prefix covers more addresses, so a network wider than `range` can't lie inside it
  // even if the leading bits agree.
  if (ip.v6 != range.v6 || range.prefix > ip.prefix) return false;
  return SamePrefix(ip.bytes, range.bytes, range.prefix);
}

std::optional<Decimal> ParseDecimal(std::string_view text, std::string* why) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  std::size_t int_start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  std::size_t int_len = i - int_start;
  if (int_len == 0 || i >= text.size() || text[i] != '.') {
    *why = fmt::format("`{}` is not a well-formed decimal value", text);
    return std::nullopt;
  }
  ++i;
  std::size_t frac_start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  std::size_t frac_len = i - frac_start;
  if (frac_len == 0 || i != text.size()) {
    *why = fmt::format("`{}` is not a well-formed decimal value", text);
    return std::nullopt;
  }
  if (frac_len > 4) {
    *why = fmt::format("too many digits after the decimal in `{}`", text);
    return std::nullopt;
  }
  // Accumulate as a negative magnitude so that the most negative value fits.
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t acc = 0;
  auto push = [&](char c) {
    int d = c - '0';
    // Tests for overflow before it happens. At acc = -922337203685477580, the digit 8 gives
    // exactly INT64_MIN and passes, while 9 is refused.
    if (acc < kMin / 10 || acc * 10 < kMin + d) return false;
    acc = acc * 10 - d;
    return true;
  };
  bool ok = true;
  for (std::size_t k = int_start; k < int_start + int_len && ok; ++k) ok = push(text[k]);
  for (std::size_t k = frac_start; k < frac_start + frac_len && ok; ++k) ok = push(text[k]);
  // Pads the fraction to four places: "1.5" pushes 1, 5, 0, 0, 0 and becomes 15000.
  for (std::size_t k = frac_len; k < 4 && ok; ++k) ok = push('0');
  // INT64_MIN has no positive counterpart, so 922337203685477.5808 is valid only with a minus
  // sign.
  if (ok && !negative && acc == kMin) ok = false;
  if (!ok) {
    *why = "overflow when converting to decimal";
    return std::nullopt;
  }
  return Decimal{negative ? acc : -acc};
}

std::string FormatDecimal(Decimal d) {
  // Negating as unsigned also works for INT64_MIN. The sign is printed separately, or -5000 would
  // lose it, its whole part being 0.
  std::uint64_t mag = d.scaled < 0 ? 0 - static_cast<std::uint64_t>(d.scaled)
                                   : static_cast<std::uint64_t>(d.scaled);
  return fmt::format("{}{}.{:04}", d.scaled < 0 ? "-" : "", mag / 10000, mag % 10000);
}

}  // namespace brenvix::cedar
