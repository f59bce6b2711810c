#include "token-issuer/authenticator/internal/awssts/httputil.h"

#include <fmt/format.h>

#include <chrono>

namespace brenvix::authenticator::awssts {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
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

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Splits off the leading run of token characters.
std::string_view ConsumeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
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
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return Fail(Error("invalid URL escape " + Quote(s.substr(i, 3))));
      int hi = HexVal(s[i + 1]);
      int lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Error("invalid URL escape " + Quote(s.substr(i, 3))));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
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
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  std::string_view base = value.substr(0, value.find(';'));
  std::string type(TrimSpace(base));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view t = type;
  if (ConsumeToken(t).empty()) return std::nullopt;
  if (!t.empty()) {
    if (t.front() != '/') return std::nullopt;
    t.remove_prefix(1);
    if (ConsumeToken(t).empty() || !t.empty()) return std::nullopt;
  }
  MediaType mt{std::move(type), true};

  std::string_view rest =
      value.size() > base.size() ? value.substr(base.size()) : std::string_view{};
  std::vector<std::string> seen;
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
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
      if (TrimSpace(rest) == ";") break;
      mt.params_ok = false;
      return mt;
    }
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const std::string& s : seen) {
      if (s == key) return std::nullopt;
    }
    seen.push_back(std::move(key));
    rest = p;
  }
  return mt;
}

Result<Form> ParseForm(std::string_view body) {
  Form form;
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
    form[*key].push_back(std::move(*val));
  }
  if (first) return Fail(*first);
  return form;
}

namespace {
struct Civil {
  int y;
  unsigned mo, d;
  long h, mi, s;
};
Civil ToCivil(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  long rem = static_cast<long>((secs - days).count());
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          rem / 3600,
          rem / 60 % 60,
          rem % 60};
}
}  // namespace

std::string FormatAmzDate(TimePoint t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.y, c.mo, c.d, c.h, c.mi, c.s);
}

std::string FormatRFC3339UTC(TimePoint t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.y, c.mo, c.d, c.h, c.mi, c.s);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace brenvix::authenticator::awssts
