/*
 * Splits request targets into path and query, converts paths between escaped and plain form, and
 * checks the text of Host values and IP addresses. ParseTarget first cuts an absolute-form target
 * down to its path and query, then divides at the first '?' and decodes only the part before it;
 * the query stays as sent. It escapes the decoded path again to decide whether the raw spelling
 * must be kept. The Host check shares the hex digit reader with the decoder and leaves IPv6
 * parsing to inet_pton.
 */
#include "platform/http/url.h"

#include <arpa/inet.h>

#include <array>

namespace brenvix::http {
namespace {

// Gives -1 for a character that is no hex digit; callers test for it before they use the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '%' is not in this set, and ParseTarget relies on that: text made only of kept characters holds
// no escape.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// PathUnescape into `out` (replaced); false for a malformed escape.
bool UnescapeInto(std::string_view escaped, std::string& out) {
  out.clear();
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside the text: with i = 0, "%2F" (size 3) goes on, "%2" (size 2)
    // fails.
    if (i + 2 >= escaped.size()) return false;
    int hi = HexValue(escaped[i + 1]);
    int lo = HexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view escaped) {
  std::string out;
  if (!UnescapeInto(escaped, out)) return std::nullopt;
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so a byte from 0x80 up still shifts to an index of 0 to 15: 0xC3 becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (KeepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  if (!ParseTarget(target, t)) return std::nullopt;
  return t;
}

// `target` must not view the strings of `out`: they are overwritten while it is still being read.
bool ParseTarget(std::string_view target, Target& out) {
  // Lives as long as the function because `target` may come to view it below.
  std::string rebuilt;
  if (!target.starts_with('/')) {
    // Absolute form: scheme "://" authority path.
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
    if (path_start == std::string_view::npos) {
      target = "/";
    } else if (target[path_start] == '?') {
      rebuilt.reserve(target.size() - path_start + 1);
      rebuilt.push_back('/');
      rebuilt.append(target.data() + path_start, target.size() - path_start);
      target = rebuilt;
    } else {
      target = target.substr(path_start);
    }
  }
  std::string_view raw = target;
  out.raw_query.clear();
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    raw = target.substr(0, q);
    out.raw_query.assign(target.substr(q + 1));
  }
  if (!UnescapeInto(raw, out.path)) return false;
  bool plain = true;
  for (char c : raw) plain = plain && KeepInPath(static_cast<unsigned char>(c));
  out.raw_path.clear();
  // A plain path decodes to itself, so escaping it again is skipped. Otherwise the spelling
  // decides: "/%c3" decodes and escapes to "/%C3", which differs, so the lower-case form is kept.
  if (!plain && EscapePath(out.path) != raw) out.raw_path.assign(raw);
  return true;
}

namespace {

// Whether `text` is an address of `family` in its textual form.
bool IsAddress(int family, std::string_view text) {
  // inet_pton wants a terminated string. The zeroed array and the size limit leave at least one
  // NUL after the copied text.
  std::array<char, 65> buf{};
  if (text.empty() || text.size() >= buf.size()) return false;
  text.copy(buf.data(), text.size());
  std::array<unsigned char, 16> addr{};
  return inet_pton(family, buf.data(), addr.data()) == 1;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsUnreservedOrSubDelim(char c) {
  return IsAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// reg-name: unreserved characters, sub-delims and %XX escapes.
bool IsRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!IsUnreservedOrSubDelim(s[i])) {
      return false;
    }
  }
  return true;
}

// Inside the brackets: an IPv6 address or "v" HEXDIG+ "." followed by
// unreserved characters, sub-delims and colons.
bool IsIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    std::size_t dot = s.find('.');
    // A dot below index 2 leaves no hex digit after the "v", as in "v.a"; a dot at the end leaves
    // no address.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (char c : s.substr(1, dot - 1)) {
      if (HexValue(c) < 0) return false;
    }
    for (char c : s.substr(dot + 1)) {
      if (!IsUnreservedOrSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  return IsAddress(AF_INET6, s);
}

}  // namespace

bool IsHostHeader(std::string_view value) {
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos || !IsIPLiteral(value.substr(1, close - 1))) return false;
    rest = value.substr(close + 1);
  } else {
    // The first colon ends the name, so an IPv6 address without brackets fails: "::1" leaves ":1"
    // as its port.
    std::size_t colon = value.find(':');
    if (!IsRegName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) rest = value.substr(colon);
  }
  if (rest.empty()) return true;
  // IsDigits accepts empty text, so "host:" with no port digits passes.
  return rest.front() == ':' && IsDigits(rest.substr(1));
}

bool IsIP(std::string_view text) { return IsAddress(AF_INET, text) || IsAddress(AF_INET6, text); }

}  // namespace brenvix::http
