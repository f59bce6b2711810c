/*
 * Turns policy text into tokens and, as a separate step, decodes the string literals among them.
 * Lex walks the text by byte offset and emits views into it, so the text must outlive the tokens.
 * String tokens keep their raw contents; the caller picks UnescapeString or UnescapePattern,
 * because a `*` means something different in each. Both rest on Unescape, which builds either
 * plain text or a list of literal and wildcard parts. Failures return false with a message in
 * `why`.
 */
#include "platform/cedar/lexer.h"

#include <fmt/format.h>

#include "platform/core/text.h"

namespace brenvix::cedar {
namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// The length of the Unicode white space character at `i`, or 0.
std::size_t WhiteSpaceLength(std::string_view s, std::size_t i) {
  const text::Utf8Char c = text::DecodeUtf8(s, i);
  return text::IsUnicodeSpace(c.code_point) ? c.size : 0;
}

// Unescapes `raw`; with `pattern` set, \* and * become pattern parts.
bool Unescape(std::string_view raw, std::string* text, std::vector<PatternPart>* pattern,
              std::string* why) {
  // Literal bytes gather here. In text mode this is the whole result; in pattern mode flush moves
  // it into the part list at a wildcard and at the end.
  std::string cur;
  auto flush = [&] {
    if (pattern && !cur.empty()) {
      if (!pattern->empty() && !pattern->back().wildcard) {
        pattern->back().literal += cur;
      } else {
        pattern->push_back({false, cur});
      }
      cur.clear();
    }
  };
  // Flushing first keeps the text before the star ahead of it. A star next to another adds
  // nothing, so `a**b` gives three parts: literal a, wildcard, literal b.
  auto wildcard = [&] {
    flush();
    if (pattern->empty() || !pattern->back().wildcard) pattern->push_back({true, {}});
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '*' && pattern) {
      wildcard();
      ++i;
      continue;
    }
    if (c == '\r') {
      // A raw carriage return is no character of a literal; only its
      // escape is.
      *why = "a string literal may not hold a raw carriage return (write \\r)";
      return false;
    }
    if (c != '\\') {
      cur += c;
      ++i;
      continue;
    }
    // Stays on the backslash while `i` moves on, so the message can quote the escape from its
    // beginning.
    std::size_t start = i;
    auto bad = [&](std::size_t end) {
      *why = fmt::format("the input `{}` is not a valid escape",
                         raw.substr(start, std::min(end, raw.size()) - start));
      return false;
    };
    if (i + 1 >= raw.size()) return bad(i + 1);
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'n':
        cur += '\n';
        break;
      case 'r':
        cur += '\r';
        break;
      case 't':
        cur += '\t';
        break;
      case '\\':
        cur += '\\';
        break;
      case '0':
        cur += '\0';
        break;
      case '\'':
        cur += '\'';
        break;
      case '"':
        cur += '"';
        break;
      case '*':
        if (!pattern) return bad(i);
        cur += '*';
        break;
      case 'x': {
        // `i` is at the first hex digit, and both digits must exist before either is read. A high
        // digit above 7 is refused, which keeps the value to one ASCII byte: \x41 gives 4 * 16 + 1
        // = 65, `A`, while \x80 fails.
        if (i + 2 > raw.size()) return bad(raw.size());
        int hi = text::HexDigitValue(raw[i]), lo = text::HexDigitValue(raw[i + 1]);
        if (hi < 0 || lo < 0 || hi > 7) return bad(i + 2);
        // Only \* is a literal star in a pattern; a star spelled by its code is a wildcard.
        if (pattern && hi * 16 + lo == '*') {
          wildcard();
        } else {
          cur += static_cast<char>(hi * 16 + lo);
        }
        i += 2;
        break;
      }
      case 'u': {
        if (i >= raw.size() || raw[i] != '{') return bad(i);
        ++i;
        std::uint32_t cp = 0;
        int digits = 0;
        bool first = true;
        while (i < raw.size() && raw[i] != '}') {
          char h = raw[i];
          if (h == '_' && !first) {
            ++i;
            continue;
          }
          int v = text::HexDigitValue(h);
          if (v < 0 || digits == 6) return bad(i + 1);
          cp = cp * 16 + v;
          ++digits;
          first = false;
          ++i;
        }
        if (i >= raw.size() || digits == 0) return bad(i + 1);
        ++i;  // '}'
        // Six digits can still exceed the last Unicode code point, and surrogates have no valid
        // UTF-8 form, so both are refused before encoding.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return bad(i);
        if (pattern && cp == '*') {
          wildcard();
        } else {
          text::AppendUtf8(cur, cp);
        }
        break;
      }
      default:
        return bad(i);
    }
  }
  // Text after the last wildcard is still in `cur` and needs this last flush.
  if (pattern) {
    flush();
  } else {
    *text = std::move(cur);
  }
  return true;
}

}  // namespace

std::string_view TokName(Tok t) {
  switch (t) {
    case Tok::kEnd:
      return "end of input";
    case Tok::kIdent:
      return "identifier";
    case Tok::kInt:
      return "integer";
    case Tok::kString:
      return "string";
    case Tok::kAt:
      return "`@`";
    case Tok::kLParen:
      return "`(`";
    case Tok::kRParen:
      return "`)`";
    case Tok::kLBrace:
      return "`{`";
    case Tok::kRBrace:
      return "`}`";
    case Tok::kLBracket:
      return "`[`";
    case Tok::kRBracket:
      return "`]`";
    case Tok::kComma:
      return "`,`";
    case Tok::kSemi:
      return "`;`";
    case Tok::kColon:
      return "`:`";
    case Tok::kPathSep:
      return "`::`";
    case Tok::kDot:
      return "`.`";
    case Tok::kEq:
      return "`==`";
    case Tok::kNotEq:
      return "`!=`";
    case Tok::kLess:
      return "`<`";
    case Tok::kLessEq:
      return "`<=`";
    case Tok::kGreater:
      return "`>`";
    case Tok::kGreaterEq:
      return "`>=`";
    case Tok::kAndAnd:
      return "`&&`";
    case Tok::kOrOr:
      return "`||`";
    case Tok::kBang:
      return "`!`";
    case Tok::kMinus:
      return "`-`";
    case Tok::kPlus:
      return "`+`";
    case Tok::kStar:
      return "`*`";
    case Tok::kSlash:
      return "`/`";
    case Tok::kPercent:
      return "`%`";
    case Tok::kQuestion:
      return "`?`";
  }
  return "token";
}

bool Lex(std::string_view src, std::vector<Token>* out, std::string* why) {
  // Must come first, because the loop below decodes a character at whatever offset it has reached.
  if (!text::IsValidUtf8(src)) {
    *why = "policy text is not valid UTF-8";
    return false;
  }
  out->clear();
  out->reserve(src.size() / 4 + 2);
  std::size_t i = 0;
  // Advances `i` itself, so a branch that calls it must not move `i` again.
  auto push = [&](Tok k, std::size_t len) {
    out->push_back({k, src.substr(i, len), i});
    i += len;
  };
  while (i < src.size()) {
    char c = src[i];
    // At the end of the text this is a zero byte, which matches none of the second characters
    // tested below, so a final `<` becomes kLess.
    char n = i + 1 < src.size() ? src[i + 1] : '\0';
    if (std::size_t n_ws = WhiteSpaceLength(src, i)) {
      i += n_ws;
      continue;
    }
    if (c == '/' && n == '/') {
      // A comment ends at either line end: a policy written with CR line
      // breaks must keep what follows its first comment.
      while (i < src.size() && src[i] != '\n' && src[i] != '\r') ++i;
      continue;
    }
    if (IsIdentStart(c)) {
      std::size_t j = i;
      while (j < src.size() && IsIdentChar(src[j])) ++j;
      push(Tok::kIdent, j - i);
      continue;
    }
    // Sign and range are left to the parser. `12ab` gives an integer followed by an identifier.
    if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < src.size() && src[j] >= '0' && src[j] <= '9') ++j;
      push(Tok::kInt, j - i);
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < src.size() && src[j] != '"') {
        // Steps over the escaped character so that \" doesn't end the literal. Other escapes are
        // judged when the literal is unescaped, but a backslash before a line break fails here.
        if (src[j] == '\\') {
          if (j + 1 < src.size() && (src[j + 1] == '\n' || src[j + 1] == '\r')) {
            *why = fmt::format("invalid token at offset {}", i);
            return false;
          }
          ++j;
        }
        ++j;
      }
      // A backslash as the last byte leaves `j` one past the end, hence >= rather than ==.
      if (j >= src.size()) {
        *why = fmt::format("unterminated string literal at offset {}", i);
        return false;
      }
      // Not done through push, because the text leaves out the quotes while the offset points at
      // the opening one. For "ab" at offset 5 the scan resumes at 9.
      out->push_back({Tok::kString, src.substr(i + 1, j - i - 1), i});
      i = j + 1;
      continue;
    }
    // A `continue` goes on with the outer loop, while a `break` leads to the error below it. A
    // lone `=`, `&` or `|` therefore fails, as does a character with no case.
    switch (c) {
      case '@':
        push(Tok::kAt, 1);
        continue;
      case '(':
        push(Tok::kLParen, 1);
        continue;
      case ')':
        push(Tok::kRParen, 1);
        continue;
      case '{':
        push(Tok::kLBrace, 1);
        continue;
      case '}':
        push(Tok::kRBrace, 1);
        continue;
      case '[':
        push(Tok::kLBracket, 1);
        continue;
      case ']':
        push(Tok::kRBracket, 1);
        continue;
      case ',':
        push(Tok::kComma, 1);
        continue;
      case ';':
        push(Tok::kSemi, 1);
        continue;
      case '.':
        push(Tok::kDot, 1);
        continue;
      case '+':
        push(Tok::kPlus, 1);
        continue;
      case '-':
        push(Tok::kMinus, 1);
        continue;
      case '*':
        push(Tok::kStar, 1);
        continue;
      case '/':
        push(Tok::kSlash, 1);
        continue;
      case '%':
        push(Tok::kPercent, 1);
        continue;
      case '?':
        push(Tok::kQuestion, 1);
        continue;
      case ':':
        if (n == ':') {
          push(Tok::kPathSep, 2);
        } else {
          push(Tok::kColon, 1);
        }
        continue;
      case '=':
        if (n == '=') {
          push(Tok::kEq, 2);
          continue;
        }
        break;
      case '!':
        if (n == '=') {
          push(Tok::kNotEq, 2);
        } else {
          push(Tok::kBang, 1);
        }
        continue;
      case '<':
        if (n == '=') {
          push(Tok::kLessEq, 2);
        } else {
          push(Tok::kLess, 1);
        }
        continue;
      case '>':
        if (n == '=') {
          push(Tok::kGreaterEq, 2);
        } else {
          push(Tok::kGreater, 1);
        }
        continue;
      case '&':
        if (n == '&') {
          push(Tok::kAndAnd, 2);
          continue;
        }
        break;
      case '|':
        if (n == '|') {
          push(Tok::kOrOr, 2);
          continue;
        }
        break;
      default:
        break;
    }
    *why = fmt::format("invalid token at offset {}", i);
    return false;
  }
  // Pushed even for empty text; the parser needs a last token that it can't step past.
  out->push_back({Tok::kEnd, {}, src.size()});
  return true;
}

bool UnescapeString(std::string_view raw, std::string* out, std::string* why) {
  // Without a backslash the raw text is already the value. A carriage return must take the slow
  // path too, since Unescape is what rejects it.
  if (raw.find_first_of("\\\r") == std::string_view::npos) {
    out->assign(raw);
    return true;
  }
  return Unescape(raw, out, nullptr, why);
}

bool UnescapePattern(std::string_view raw, std::vector<PatternPart>* out, std::string* why) {
  out->clear();
  return Unescape(raw, nullptr, out, why);
}

}  // namespace brenvix::cedar
