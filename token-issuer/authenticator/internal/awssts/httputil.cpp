/*
 * Parses and checks the pieces of HTTP text that the signed-request code and the response decoder
 * work on. The parsers consume a string_view from the front: a helper takes the view by reference,
 * cuts off what it recognised and leaves the rest for the next step. All case handling is ASCII
 * and independent of the locale. The functions keep no state between calls, and their results own
 * their strings, so the input need not outlive them.
 */
#include "token-issuer/authenticator/internal/awssts/httputil.h"

#include <fmt/format.h>

#include <set>

#include "platform/core/text.h"
#include "platform/core/time_text.h"

namespace brenvix::authenticator::awssts {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Splits off the leading run of token characters.
std::string_view ConsumeToken(std::string_view& s) {
  // An empty result means that no token starts here, and `s` is then unchanged; callers test for
  // that.
  std::size_t i = 0;
  while (i < s.size() && text::IsTokenChar(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string; nullopt when neither is there.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  // `s` moves past the closing quote on success and stays where it was on failure. A quote that is
  // never closed, or a bare line break, is a failure.
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // The character after a backslash is taken literally, so \" does not end the string.
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

Result<std::string> QueryUnescape(std::string_view s) {
  auto decoded = text::PercentDecode(s, /*plus_is_space=*/true);
  if (!decoded) {
    // On failure the decoder's error is the offset of the bad escape. Up to three characters from
    // there are quoted, which is "%4" when the text ends early.
    return Fail(Error("invalid URL escape " + text::Quote(s.substr(decoded.error(), 3))));
  }
  return std::move(*decoded);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!text::IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // Starts true for the first letter, then follows each hyphen: in "x-amz-date" the letters x, a
  // and d are raised.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!text::IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) {
  // The cast matters: where char is signed, bytes from 0x80 up would be negative and would wrongly
  // count as below 0x20.
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  std::string_view base = value.substr(0, value.find(';'));
  std::string type(text::TrimAsciiSpace(base));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view t = type;
  // Accepts "type" or "type/subtype" and nothing after it. "text/" fails for its empty subtype,
  // and "application/json, text/xml" because the comma is left over.
  if (ConsumeToken(t).empty()) return std::nullopt;
  if (!t.empty()) {
    if (t.front() != '/') return std::nullopt;
    t.remove_prefix(1);
    if (ConsumeToken(t).empty() || !t.empty()) return std::nullopt;
  }
  MediaType mt{std::move(type), true};

  std::string_view rest =
      value.size() > base.size() ? value.substr(base.size()) : std::string_view{};
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    // Works on a copy, so `rest` still holds the whole parameter when parsing fails and the lone
    // ";" test can look at it.
    std::string_view p = rest;
    bool ok = false;
    std::string key;
    if (p.front() == ';') {
      p.remove_prefix(1);
      p = TrimLeftSpace(p);
      std::string_view k = ConsumeToken(p);
      if (!k.empty()) {
        p = TrimLeftSpace(p);
        if (!p.empty() && p.front() == '=') {
          p.remove_prefix(1);
          p = TrimLeftSpace(p);
          if (ConsumeValue(p)) {
            key.assign(k);
            ok = true;
          }
        }
      }
    }
    if (!ok) {
      // A lone trailing ";" is tolerated.
      if (text::TrimAsciiSpace(rest) == ";") break;
      // The type is kept although the parameters are broken. SignedRequestImpl::Validate insists
      // on params_ok, while IsXMLContentType looks at the type alone.
      mt.params_ok = false;
      return mt;
    }
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Keys are lowered first, so "a=1; A=2" is a repeat and voids the whole value.
    if (!seen.insert(std::move(key)).second) return std::nullopt;
    rest = p;
  }
  return mt;
}

Result<Form> ParseForm(std::string_view body) {
  Form form;
  // The first problem is remembered and fails the call at the end, so a partly filled form is not
  // returned.
  std::optional<Error> first;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view seg = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (seg.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    if (seg.empty()) continue;
    std::size_t eq = seg.find('=');
    std::string_view k = seg.substr(0, eq);
    // "c" without "=" is stored as a key with one empty value, the same as "c=".
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : seg.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    auto val = QueryUnescape(v);
    if (!val) {
      if (!first) first = val.error();
      continue;
    }
    // Repeats of a key are collected in order, which lets ValidateBody notice a doubled field.
    form[*key].push_back(std::move(*val));
  }
  if (first) return Fail(*first);
  return form;
}

std::string FormatAmzDate(TimePoint t) {
  const text::CivilTime c = text::CivilFromUnixSeconds(text::SplitUnixTime(t).seconds);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

}  // namespace brenvix::authenticator::awssts
