// Header lists, header checks, URL pieces and percent-encoding.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/core/text.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::httpclient {

namespace {

// Works on ASCII only, independent of locale, and leaves bytes above 127 alone.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// Returns "" both for a missing part and for an empty one. The string is allocated by libcurl and
// must go back through curl_free.
std::string Part(CURLU* u, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::unique_ptr<char, CurlStringDeleter> holder(out);
  return std::string(out);
}

// Escapes for a query or for one path segment: "a b&c" becomes "a+b%26c" in a query and "a%20b&c"
// in a path. A "/" is escaped in both, so a value cannot add segments.
void AppendEscaped(std::string& out, std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so the shift below gives an index from 0 to 15 for high bytes too: 0xE9 becomes
  // "%E9".
  for (unsigned char c : s) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    // Kept in a path segment; ";" and "," are escaped, since some servers
    // read them as parameter separators inside a segment.
    if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) {
      plain = true;
    }
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string Escape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, query);
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFoldAscii(a, b); }

// Replaces all lines of that name, in any case, with one at the end of the list. The arguments
// must not point into this list, since Del runs first.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  lines_.push_back(Header{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const Header& h) { return EqualFold(h.name, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Header& h) { return EqualFold(h.name, name); });
}

// The first match wins; Values returns them all.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const Header& h : lines_) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : lines_) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// An empty Status means valid. Empty values pass, empty names do not. A line break in a value
// would start a new header line.
Status ValidateHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return Failf("invalid header name \"\"");
  for (char c : name) {
    if (!text::IsTokenChar(c)) return Failf("invalid header name {:?}", std::string(name));
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Failf("invalid value for header {:?}: contains CR, LF or NUL", std::string(name));
    }
  }
  return {};
}

Result<UrlParts> ParseUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Failf("out of memory parsing URL");
  // libcurl needs a terminated string, which a view does not promise.
  std::string text(url);
  // Other schemes parse here, so rejecting them is left to the caller, and "/../" stays as
  // written.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return Failf("parse {:?}: {}", RedactUrl(text), curl_url_strerror(rc));
  }
  UrlParts parts;
  parts.scheme = Part(u.get(), CURLUPART_SCHEME, 0);
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), Lower);
  parts.host = Part(u.get(), CURLUPART_HOST, 0);
  // Strips the brackets of an IPv6 literal: "[::1]" becomes "::1".
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.path = Part(u.get(), CURLUPART_PATH, 0);
  parts.query = Part(u.get(), CURLUPART_QUERY, 0);
  return parts;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
void AppendPathEscaped(std::string& out, std::string_view s) { AppendEscaped(out, s, false); }

}  // namespace brenvix::httpclient
