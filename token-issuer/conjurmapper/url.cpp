/*
 * Checks an address piece by piece and extracts its scheme, and percent-escapes values that are
 * put into addresses. ParseURLScheme cuts off the fragment, then ParseBeforeFragment finds the
 * scheme, drops the query and hands the authority to CheckAuthority. The helpers return a reason
 * on failure and nullopt on success, and the caller wraps that reason with the redacted address.
 * EscapeURLValue stands apart and shares only the character tests.
 */
#include "token-issuer/conjurmapper/url.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/text.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::conjurmapper {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that IsHex has accepted; other characters give a meaningless number.
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// CheckEscapes applies extra rules to kHost only; the other values get the plain escape check.
enum class Component { kPath, kHost, kUserinfo, kFragment };

// Characters that may stand unescaped in a host name.
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Checks percent escapes (and, in a host, the characters themselves).
std::optional<std::string> CheckEscapes(std::string_view s, Component component) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" at i = 0 the size is 2, so 0 + 2 >= 2
      // refuses it before s[2] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3)));
      }
      // In a host only "%25" and escapes of bytes from 0x80 on are allowed.
      if (component == Component::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // The first digit tells the range: "%41" starts with 4, below 8, and is refused, while
        // "%C3" starts with 12 and passes.
        return fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3)));
      }
      i += 2;
    } else if (component == Component::kHost && !HostChar(c)) {
      return fmt::format("invalid character {} in host name", text::Quote(s.substr(i, 1)));
    }
  }
  return std::nullopt;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes as an empty port, and the number has no upper limit here.
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

std::optional<std::string> CheckAuthority(std::string_view authority) {
  // The last "@" separates the userinfo, so in "a@b@c" the host is "c" and "a@b" is checked as
  // userinfo.
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.starts_with("[")) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port))
      return fmt::format("invalid port {} after host", text::Quote(port));
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port))
      return fmt::format("invalid port {} after host", text::Quote(port));
  }
  // The host still carries its port and brackets here, which is why HostChar accepts ":", "[" and
  // "]".
  if (auto e = CheckEscapes(host, Component::kHost)) return e;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) return "net/url: invalid userinfo";
    if (auto e = CheckEscapes(userinfo, Component::kUserinfo)) return e;
  }
  return std::nullopt;
}

// The URL before its fragment: the scheme, or the reason it is malformed.
std::optional<std::string> ParseBeforeFragment(std::string_view raw, std::string& scheme) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "net/url: invalid control character in URL";
    }
  }
  if (raw == "*") return std::nullopt;
  std::string_view rest = raw;
  // A scheme is a letter, then letters, digits, "+", "-" or "."; anything
  // else before the first colon means there is no scheme.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      scheme.assign(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else {
    // The query is cut off unchecked; without a "?" find gives npos and the whole text stays.
    rest = rest.substr(0, rest.find('?'));
  }
  if (!rest.starts_with("/")) {
    if (!scheme.empty()) return std::nullopt;  // opaque, as in "mailto:x"
    // Only the part before the first slash counts: "a/b:c" passes, "1a:b" does not.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return "first path segment in URL cannot contain colon";
    }
  }
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    // The path must be taken before the next line shortens the authority.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto e = CheckAuthority(authority)) return e;
  }
  return CheckEscapes(rest, Component::kPath);
}

}  // namespace

Result<std::string> ParseURLScheme(std::string_view url) {
  // The fragment goes first, so that a "?", ":" or "/" inside it cannot affect the other checks.
  std::size_t hash = url.find('#');
  std::string_view before = url.substr(0, hash);
  std::string scheme;
  if (auto why = ParseBeforeFragment(before, scheme)) {
    return Failf("parse {}: {}", text::Quote(httpclient::RedactUrl(before)), *why);
  }
  if (hash != std::string_view::npos) {
    if (auto why = CheckEscapes(url.substr(hash + 1), Component::kFragment)) {
      return Failf("parse {}: {}", text::Quote(httpclient::RedactUrl(url)), *why);
    }
  }
  return scheme;
}

std::string EscapeURLValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += c;
    } else {
      // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex. For
      // "/", 0x2F, the two halves are 2 and 15, giving "%2F".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace brenvix::conjurmapper
