// The strict JSON reader's loop, as a template over the handler of its
// events, so that the document builders of platform/core get their events
// without a virtual call and their strings as views, with no copy until the
// builder makes the one it keeps. Everyone else reads through json::Read
// (json_parser.h); include this only where a builder is defined.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/ascii_scan.h"
#include "platform/core/error.h"
#include "platform/core/text.h"

namespace brenvix::json::internal {

// What the loop calls on its handler. A string or key arrives as a view
// into the text, or into the reader's own buffer when it held escapes: a
// key's view stays valid until the event of its value has returned, a
// string's until its own event has.
template <typename H>
concept ReadHandler = requires(H h, std::string_view s, std::int64_t i, std::uint64_t u, double d) {
  h.Null();
  h.Bool(true);
  h.Int(i);
  h.Uint(u);
  h.Double(d, s);
  h.String(s);
  h.Key(s);
  h.BeginObject();
  h.EndObject();
  h.BeginArray();
  h.EndArray();
};

template <ReadHandler Handler>
class ReadLoop {
 public:
  ReadLoop(std::string_view text, std::size_t max_depth, Handler& handler)
      : s_(text), max_depth_(max_depth), ev_(handler) {}

  Result<void> Run() {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    // Open containers, innermost last: '{' or '['. Short nesting stays in
    // the string's inline buffer.
    std::string open;
    for (;;) {
      // A value.
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of input; expected a value");
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (open.size() >= max_depth_) {
          return Fail(
              brenvix::Error("json: nesting exceeds " + std::to_string(max_depth_) + " levels"));
        }
        ++pos_;
        SkipSpace();
        const bool object = c == '{';
        if (object) {
          ev_.BeginObject();
        } else {
          ev_.BeginArray();
        }
        if (Peek() != (object ? '}' : ']')) {
          open.push_back(c);
          if (object) {
            if (auto k = MemberKey(); !k) return k;
          }
          continue;
        }
        ++pos_;
        End(object);
      } else if (auto v = Scalar(c); !v) {
        return v;
      }
      // After a value: the next member or item, or the end of containers.
      for (;;) {
        SkipSpace();
        if (open.empty()) {
          if (pos_ != s_.size()) return Error("unexpected content after the value");
          return {};
        }
        const char close = open.back() == '{' ? '}' : ']';
        const char next = Peek();
        if (next == ',') {
          ++pos_;
          if (open.back() == '{') {
            SkipSpace();
            if (auto k = MemberKey(); !k) return k;
          }
          break;
        }
        if (next != close) {
          if (pos_ >= s_.size()) return Error("unexpected end of input");
          return Error(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        ++pos_;
        open.pop_back();
        End(close == '}');
      }
    }
  }

 private:
  static constexpr bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  void End(bool object) {
    if (object) {
      ev_.EndObject();
    } else {
      ev_.EndArray();
    }
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  std::unexpected<brenvix::Error> Error(std::string_view what) const {
    return Fail(brenvix::Error("json: " + std::string(what) + " at byte " + std::to_string(pos_)));
  }

  // `"key"` and the colon after it; at the opening quote.
  Result<void> MemberKey() {
    if (Peek() != '"') {
      if (pos_ >= s_.size()) return Error("unexpected end of input; expected an object key");
      return Error("expected an object key");
    }
    ++pos_;
    std::string_view key;
    if (auto r = ReadString(key_buffer_, key); !r) return r;
    SkipSpace();
    if (Peek() != ':') return Error("expected ':' after an object key");
    ++pos_;
    ev_.Key(key);
    return {};
  }

  Result<void> Scalar(char c) {
    switch (c) {
      case '"': {
        ++pos_;
        std::string_view s;
        if (auto r = ReadString(string_buffer_, s); !r) return r;
        ev_.String(s);
        return {};
      }
      case 't':
        return Literal("true", [this] { ev_.Bool(true); });
      case 'f':
        return Literal("false", [this] { ev_.Bool(false); });
      case 'n':
        return Literal("null", [this] { ev_.Null(); });
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        return Error("unexpected character; expected a value");
    }
  }

  template <typename Emit>
  Result<void> Literal(std::string_view word, Emit emit) {
    if (s_.substr(pos_, word.size()) != word) return Error("invalid literal");
    pos_ += word.size();
    emit();
    return {};
  }

  // After the opening quote; leaves the position after the closing one and
  // `out` on the string's text: a view into the input when it holds no
  // escape, else into `buffer`, where the unescaped text is built.
  Result<void> ReadString(std::string& buffer, std::string_view& out) {
    const std::size_t start = pos_;
    std::size_t run = pos_;
    bool escaped = false;
    for (;;) {
      pos_ = text::PlainRunEnd<'"', '\\'>(s_, pos_);
      if (pos_ >= s_.size()) return Error("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (escaped) {
          buffer.append(s_.data() + run, pos_ - run);
          out = buffer;
        } else {
          out = s_.substr(start, pos_ - start);
        }
        ++pos_;
        return {};
      }
      if (c == '\\') {
        if (!escaped) {
          buffer.clear();
          escaped = true;
        }
        buffer.append(s_.data() + run, pos_ - run);
        if (auto r = Escape(buffer); !r) return r;
        run = pos_;
      } else if (c < 0x20) {
        return Error("control character in a string; it must be escaped");
      } else if (const text::Utf8Char u = text::DecodeUtf8(s_, pos_); u.valid) {
        pos_ += u.size;
      } else {
        return Error("invalid UTF-8 in a string");
      }
    }
  }

  Result<std::uint32_t> Hex4() {
    if (s_.size() - pos_ < 4) return Error("incomplete \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = text::HexDigitValue(s_[pos_ + i]);
      if (d < 0) return Error("\\u must be followed by four hexadecimal digits");
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return v;
  }

  // At the backslash.
  Result<void> Escape(std::string& out) {
    ++pos_;
    if (pos_ >= s_.size()) return Error("unterminated string");
    const char e = s_[pos_++];
    constexpr std::string_view kNamed = "\"\\/bfnrt";
    constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
    if (const std::size_t at = kNamed.find(e); at != std::string_view::npos) {
      out.push_back(kMeant[at]);
      return {};
    }
    if (e != 'u') {
      --pos_;
      return Error("invalid escape in a string");
    }
    auto cp = Hex4();
    if (!cp) return std::unexpected(std::move(cp).error());
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return Error("low surrogate without a high one");
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (s_.substr(pos_, 2) != "\\u") return Error("high surrogate without a low one");
      pos_ += 2;
      auto low = Hex4();
      if (!low) return std::unexpected(std::move(low).error());
      if (*low < 0xDC00 || *low > 0xDFFF) return Error("high surrogate without a low one");
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    text::AppendUtf8(out, *cp);
    return {};
  }

  bool Digits() {
    const std::size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > from;
  }

  Result<void> Number() {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Error("invalid number; expected a digit");
    }
    bool integer = true;
    if (Peek() == '.') {
      ++pos_;
      integer = false;
      if (!Digits()) return Error("invalid number; expected a digit after '.'");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      integer = false;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return Error("invalid number; expected a digit in the exponent");
    }
    const std::string_view literal = s_.substr(start, pos_ - start);
    if (integer) {
      std::uint64_t magnitude = 0;
      const std::string_view digits = literal.substr(negative ? 1 : 0);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        constexpr auto kMinMagnitude = static_cast<std::uint64_t>(INT64_MAX) + 1;
        if (!negative) {
          ev_.Uint(magnitude);
          return {};
        }
        if (magnitude == 0) {
          // "-0": the integer 0, whose sign a handler that keeps the
          // number's text (and so its reading as a double) may want.
          if constexpr (requires { ev_.NegativeZero(); }) {
            ev_.NegativeZero();
          } else {
            ev_.Int(0);
          }
          return {};
        }
        if (magnitude <= kMinMagnitude) {
          ev_.Int(magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude));
          return {};
        }
      }
      // Past 64 bits: read as a double, like any other number.
    }
    double d = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Too large or too small: strtod tells which (infinity or a value near zero).
      d = std::strtod(std::string(literal).c_str(), nullptr);
      if (!std::isfinite(d)) return Error("number out of the range of a double");
    } else if (ec != std::errc()) {
      return Error("invalid number");
    }
    ev_.Double(d, literal);
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  Handler& ev_;
  // Where keys and strings with escapes are unescaped: apart, so that a
  // key's text outlives the reading of a string value after it.
  std::string key_buffer_;
  std::string string_buffer_;
};

// Reads the whole of `text` into `handler`, by the rules of json::Read.
template <ReadHandler Handler>
Result<void> ReadWith(std::string_view text, std::size_t max_depth, Handler& handler) {
  return ReadLoop<Handler>(text, max_depth, handler).Run();
}

}  // namespace brenvix::json::internal
