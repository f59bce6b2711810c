// The one masking of URLs for log lines and error texts.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/httpclient/httpclient.h"

namespace brenvix::httpclient {
namespace {

constexpr std::string_view kMask = "xxxxx";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of a port a parser would take (empty counts: "host:"). Digits
// beyond 65535 are no port, so they may be a piece of a hidden userinfo
// ("http://u:123456/7@host").
bool PortText(std::string_view s) {
  unsigned long value = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Where the authority begins: after "scheme://", after a leading "//", or
// at 0 for a text with neither ("user:pass@host/x", which curl reads as
// http).
std::size_t AuthorityStart(std::string_view url) {
  if (url.starts_with("//")) return 2;
  if (url.empty() || !IsAlpha(url[0])) return 0;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.') continue;
    if (c == ':' && url.substr(i + 1).starts_with("//")) return i + 3;
    break;
  }
  return 0;
}

// host, host:port, [v6] or [v6]:port, with nothing a userinfo could hide in.
bool PlainHostPort(std::string_view authority) {
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (after.empty()) return true;
    if (after.front() != ':') return false;
    port = after.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return true;
    port = authority.substr(colon + 1);
  }
  return PortText(port);
}

// Appends `url` from `from` on, masking the userinfo of every "://"
// authority in it (URLs written inside a query or path).
void AppendMaskingNested(std::string& out, std::string_view url, std::size_t from) {
  for (std::size_t sep; (sep = url.find("://", from)) != std::string_view::npos;) {
    const std::size_t start = sep + 3;
    const std::size_t end = url.find_first_of("/?#&", start);
    const std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t at = authority.rfind('@');
    out.append(url.substr(from, start - from));
    if (at != std::string_view::npos) out.append(kMask);
    from = at == std::string_view::npos ? start : start + at;  // at the "@", if any
  }
  out.append(url.substr(from));
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  const std::size_t start = AuthorityStart(url);
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    at += start;
  } else if (!PlainHostPort(authority)) {
    // Not a URL as a parser reads it ("http://user:pa/ss@host"): whatever
    // stands before its last "@" may be a userinfo.
    at = url.rfind('@');
    if (at != std::string_view::npos && at < start) at = std::string_view::npos;
  }
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start));
  if (at != std::string_view::npos) out.append(kMask);
  AppendMaskingNested(out, url, at == std::string_view::npos ? start : at);
  return out;
}

std::string RedactPort(std::string_view url, std::string_view port) {
  if (RedactUrl(url) != url) return std::string(":").append(kMask);
  return std::string(port);
}

}  // namespace brenvix::httpclient
