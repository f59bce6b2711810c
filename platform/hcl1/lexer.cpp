/*
 * Splits HCL text into tokens, one for each call of Next. Read alone moves forward, keeping
 * offset, line and column in step and remembering the place before the character, so that Unread
 * can take that one step back. NextOrComment tells the kind of token by its first character and
 * leaves the longer ones to the Scan methods, which check and consume without building a value.
 * The token's text is then cut from the source, with quotes, escapes and heredoc indentation still
 * as written.
 */
#include "platform/hcl1/lexer.h"

#include <fmt/format.h>

#include <clocale>
#include <cwctype>

#include "platform/core/text.h"

namespace brenvix::hcl1 {
namespace {

// Numbers are tested with this; IsDigit, which may go beyond ASCII, serves names and heredoc
// anchors.
bool IsDecimal(char32_t ch) { return ch >= '0' && ch <= '9'; }
bool IsHex(char32_t ch) {
  return IsDecimal(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}
bool IsWhitespace(char32_t ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// The 16 for a character that is no digit fails the "less than base" test for both bases in use, 8
// and 16.
int DigitVal(char32_t ch) {
  if (ch >= '0' && ch <= '9') return static_cast<int>(ch - '0');
  if (ch >= 'a' && ch <= 'f') return static_cast<int>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'F') return static_cast<int>(ch - 'A' + 10);
  return 16;
}

// Unicode classification for identifiers beyond ASCII.
locale_t UnicodeLocale() {
  // Made once, on the first call, and kept for the life of the process. Passing it to the "_l"
  // functions leaves the process's own locale alone. It is null when the system cannot provide it,
  // which both callers test for.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

bool IsLetter(char32_t ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_') return true;
  if (ch < 0x80) return false;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return true;
  return iswalpha_l(static_cast<wint_t>(ch), loc) != 0;
}

bool IsDigit(char32_t ch) {
  if (IsDecimal(ch)) return true;
  if (ch < 0x80) return false;
  locale_t loc = UnicodeLocale();
  return loc != static_cast<locale_t>(nullptr) && iswdigit_l(static_cast<wint_t>(ch), loc) != 0;
}

std::string_view TokenTypeName(TokenType t) {
  switch (t) {
    case TokenType::kEof:
      return "EOF";
    case TokenType::kIdent:
      return "IDENT";
    case TokenType::kNumber:
      return "NUMBER";
    case TokenType::kFloat:
      return "FLOAT";
    case TokenType::kBool:
      return "BOOL";
    case TokenType::kString:
      return "STRING";
    case TokenType::kHeredoc:
      return "HEREDOC";
    case TokenType::kLBrack:
      return "LBRACK";
    case TokenType::kRBrack:
      return "RBRACK";
    case TokenType::kLBrace:
      return "LBRACE";
    case TokenType::kRBrace:
      return "RBRACE";
    case TokenType::kComma:
      return "COMMA";
    case TokenType::kAssign:
      return "ASSIGN";
    case TokenType::kAdd:
      return "ADD";
    case TokenType::kSub:
      return "SUB";
    case TokenType::kPeriod:
      return "PERIOD";
    case TokenType::kComment:
      return "COMMENT";
  }
  return "ILLEGAL";
}

Error PosError(Pos pos, std::string_view message) {
  return Error(fmt::format("At {}:{}: {}", pos.line, pos.column, message));
}

// Leaves the remembered place alone, so Unread still works after it. Invalid bytes are reported
// only once Read consumes them.
char32_t Lexer::Peek() const {
  if (offset_ >= src_.size()) return kEof;
  return text::DecodeUtf8(src_, offset_).code_point;
}

// At the end of the text this changes nothing, so the remembered place still belongs to the last
// real character and callers must not call Unread after kEof. After any other character error_pos_
// is the place of that character itself, and CurrentPos the place behind it.
char32_t Lexer::Read() {
  if (offset_ >= src_.size()) return kEof;
  const text::Utf8Char decoded = text::DecodeUtf8(src_, offset_);
  // An invalid byte reads as a character no rule accepts.
  const char32_t ch = decoded.valid ? decoded.code_point : 0xFFFFFFFE;
  prev_offset_ = offset_;
  prev_line_ = line_;
  prev_column_ = column_;
  error_pos_ = CurrentPos();
  offset_ += decoded.size;
  if (ch == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return ch;
}

// Takes back one Read; a second call in a row has no further effect, since only one earlier place
// is kept.
void Lexer::Unread() {
  offset_ = prev_offset_;
  line_ = prev_line_;
  column_ = prev_column_;
}

// Loops instead of calling itself, so a long run of comments needs no more stack than a single
// one.
Result<Token> Lexer::Next() {
  for (;;) {
    auto tok = NextOrComment();
    if (!tok || tok->type != TokenType::kComment) return tok;
  }
}

Result<Token> Lexer::NextOrComment() {
  char32_t ch = Read();
  while (IsWhitespace(ch)) ch = Read();
  // The first character is already consumed, so the token starts at prev_offset_; at the end of
  // the text nothing was consumed and it starts at offset_.
  const std::size_t start = ch == kEof ? offset_ : prev_offset_;
  Token tok;
  tok.pos = ch == kEof ? CurrentPos() : Pos{prev_line_, prev_column_};
  auto fail = [&](std::string_view msg) { return Fail(PosError(error_pos_, msg)); };

  if (ch == 0xFFFFFFFE) return fail("illegal UTF-8 encoding");
  if (ch == 0) return fail("unexpected null character (0x00)");
  if (IsLetter(ch)) {
    // After the first letter a name may hold hyphens and points, so "server.port" is one name.
    tok.type = TokenType::kIdent;
    ch = Read();
    while (IsLetter(ch) || IsDigit(ch) || ch == '-' || ch == '.') ch = Read();
    // Gives back the character that ended the name. At the end of the text there is none, and
    // Unread would cut off the name's own last character.
    if (ch != kEof) Unread();
    tok.text = src_.substr(start, offset_ - start);
    // Compared once the whole name is read, so "true-value" stays a name.
    if (tok.text == "true" || tok.text == "false") tok.type = TokenType::kBool;
    return tok;
  }
  if (IsDecimal(ch)) {
    if (auto s = ScanNumber(ch, &tok.type); !s) return std::unexpected(s.error());
    tok.text = src_.substr(start, offset_ - start);
    return tok;
  }
  switch (ch) {
    case kEof:
      tok.type = TokenType::kEof;
      return tok;
    case '"':
      if (auto s = ScanString(); !s) return std::unexpected(s.error());
      tok.type = TokenType::kString;
      break;
    case '#':
    case '/':
      if (auto s = ScanComment(ch); !s) return std::unexpected(s.error());
      tok.type = TokenType::kComment;
      break;
    case '.':
      tok.type = TokenType::kPeriod;
      if (IsDecimal(Peek())) {
        tok.type = TokenType::kFloat;
        ScanMantissa();
        // A fraction that starts with the point takes no exponent: "e" is
        // consumed as the token's last character and what follows stands
        // apart.
        if (char32_t c = Peek(); c == 'e' || c == 'E') Read();
      }
      break;
    case '<':
      if (auto s = ScanHeredoc(); !s) return std::unexpected(s.error());
      tok.type = TokenType::kHeredoc;
      break;
    case '[':
      tok.type = TokenType::kLBrack;
      break;
    case ']':
      tok.type = TokenType::kRBrack;
      break;
    case '{':
      tok.type = TokenType::kLBrace;
      break;
    case '}':
      tok.type = TokenType::kRBrace;
      break;
    case ',':
      tok.type = TokenType::kComma;
      break;
    case '=':
      tok.type = TokenType::kAssign;
      break;
    case '+':
      tok.type = TokenType::kAdd;
      break;
    case '-':
      // The sign joins the number only when a digit follows at once: "-5" is one token, while "-
      // 5" and "-.5" begin with a separate SUB.
      if (IsDecimal(Peek())) {
        char32_t first = Read();
        if (auto s = ScanNumber(first, &tok.type); !s) return std::unexpected(s.error());
      } else {
        tok.type = TokenType::kSub;
      }
      break;
    default:
      return fail("illegal char");
  }
  tok.text = src_.substr(start, offset_ - start);
  return tok;
}

// Reads the digits that follow the current position and stops before the
// first character that is not one.
void Lexer::ScanMantissa() {
  while (IsDecimal(Peek())) Read();
}

// At an "e" or "E" just read: an optional sign, then digits.
void Lexer::ScanExponent() {
  char32_t c = Peek();
  if (c == '-' || c == '+') {
    Read();
  }
  ScanMantissa();
}

// The first digit has been read, after any sign. A leading zero selects hexadecimal or octal, and
// a point or an exponent makes a float. "0129" is refused for its 9, while "0129.5" and "0129e1"
// are floats, because the octal error is raised only after both the exponent and the point have
// been looked for.
Status Lexer::ScanNumber(char32_t first, TokenType* type) {
  *type = TokenType::kNumber;
  if (first == '0') {
    char32_t c = Peek();
    if (c == 'x' || c == 'X') {
      Read();
      bool found = false;
      while (IsHex(Peek())) {
        Read();
        found = true;
      }
      if (!found) return Fail(PosError(CurrentPos(), "illegal hexadecimal number"));
      return {};
    }
    // Octal like 0421, or a float like 0.1231. A 8 or 9 that is not the
    // first digit makes it an illegal octal unless a fraction follows.
    bool illegal_octal = false;
    bool first_digit = true;
    while (IsDecimal(Peek())) {
      char32_t d = Read();
      if (!first_digit && (d == '8' || d == '9')) illegal_octal = true;
      first_digit = false;
    }
    c = Peek();
    if (c == 'e' || c == 'E') {
      Read();
      ScanExponent();
      *type = TokenType::kFloat;
      return {};
    }
    if (c == '.') {
      Read();
      ScanMantissa();
      if (char32_t e = Peek(); e == 'e' || e == 'E') {
        Read();
        ScanExponent();
      }
      *type = TokenType::kFloat;
      return {};
    }
    if (illegal_octal) return Fail(PosError(CurrentPos(), "illegal octal number"));
    return {};
  }
  ScanMantissa();
  char32_t c = Peek();
  if (c == 'e' || c == 'E') {
    Read();
    ScanExponent();
    *type = TokenType::kFloat;
    return {};
  }
  if (c == '.') {
    Read();
    ScanMantissa();
    if (char32_t e = Peek(); e == 'e' || e == 'E') {
      Read();
      ScanExponent();
    }
    *type = TokenType::kFloat;
  }
  return {};
}

// The opening quote has been read. braces counts the open braces of a "${...}": in "${f("x")}" it
// becomes 1 at "${", so the inner quotes are passed over, and 0 again at "}", after which a quote
// ends the string. A newline is accepted only while the count is above 0.
Status Lexer::ScanString() {
  int braces = 0;
  for (;;) {
    char32_t ch = Read();
    if ((ch == '\n' && braces == 0) || ch == kEof || ch == 0) {
      // At the end of the text error_pos_ still names the last real character, so the current
      // place is used there.
      return Fail(PosError(ch == kEof ? CurrentPos() : error_pos_, "literal not terminated"));
    }
    if (ch == 0xFFFFFFFE) return Fail(PosError(error_pos_, "illegal UTF-8 encoding"));
    if (ch == '"' && braces == 0) return {};
    // Inside "${...}" quotes do not end the string.
    if (braces == 0 && ch == '$' && Peek() == '{') {
      ++braces;
      // Consumes the brace just counted, or the next turn would count it again.
      Read();
    } else if (braces > 0 && ch == '{') {
      ++braces;
    }
    if (braces > 0 && ch == '}') --braces;
    if (ch == '\\') {
      if (auto s = ScanEscape(); !s) return s;
    }
  }
}

// Only checks the escape and moves past it, so that an escaped quote is not taken for the end of
// the string.
Status Lexer::ScanEscape() {
  char32_t ch = Read();
  switch (ch) {
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
    case '\\':
    case '"':
      return {};
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      // Octal escapes need three digits, counting the one already read: "\101" passes and "\0"
      // alone does not.
      return ScanDigits(ch, 8, 3);
    case 'x':
      return ScanDigits(Read(), 16, 2);
    case 'u':
      return ScanDigits(Read(), 16, 4);
    case 'U':
      return ScanDigits(Read(), 16, 8);
    default:
      return Fail(PosError(CurrentPos(), "illegal char escape"));
  }
}

// `ch` is the first digit, already read; reads up to n digits in all and
// leaves the first non-digit unread.
Status Lexer::ScanDigits(char32_t ch, int base, int n) {
  const int start = n;
  while (n > 0 && DigitVal(ch) < base) {
    ch = Read();
    // Leaving before the count makes an escape cut off by the end of the text fail below.
    if (ch == kEof) break;
    --n;
  }
  // All n digits are required: in "\x4" the closing quote stops the loop with n at 1.
  if (n > 0) return Fail(PosError(CurrentPos(), "illegal char escape"));
  // The loop reads one character beyond the last digit. For "\x41" that is the closing quote,
  // which ScanString must see again.
  if (n != start && ch != kEof) Unread();
  return {};
}

// The first "<" has been read. Takes the anchor, then whole lines until one closes the heredoc;
// that line and its newline belong to the token.
Status Lexer::ScanHeredoc() {
  if (Read() != '<') {
    return Fail(PosError(CurrentPos(), "heredoc expected second '<', didn't see it"));
  }
  const std::size_t anchor_start = offset_;
  char32_t ch = Read();
  if (ch == '-') ch = Read();
  while (IsLetter(ch) || IsDigit(ch)) ch = Read();
  if (ch == kEof) return Fail(PosError(CurrentPos(), "heredoc not terminated"));
  if (ch == '\r' && Peek() == '\n') ch = Read();
  // Where the newline just read begins, so the anchor is cut before it.
  const std::size_t anchor_end = prev_offset_;
  if (ch != '\n') return Fail(PosError(CurrentPos(), "invalid characters in heredoc anchor"));
  std::string_view anchor = src_.substr(anchor_start, anchor_end - anchor_start);
  if (anchor.empty() || anchor == "-") {
    return Fail(PosError(CurrentPos(), "zero-length heredoc anchor"));
  }
  // The closing line: optional white space, the anchor, optional "\r"s. Its
  // length must reach that of the anchor as written (with its "-").
  std::string_view word = anchor.front() == '-' ? anchor.substr(1) : anchor;
  // For the anchor "EOF" the line "  EOF" closes, while "EOF2" and "EOF" with a space after it
  // remain text.
  auto closes = [&](std::string_view line) {
    if (line.size() < anchor.size()) return false;
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' ||
                               line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) {
      ++i;
    }
    if (line.substr(i, word.size()) != word) return false;
    for (std::size_t j = i + word.size(); j < line.size(); ++j) {
      if (line[j] != '\r') return false;
    }
    return true;
  };
  std::size_t line_start = offset_;
  for (;;) {
    ch = Read();
    // A line is judged only when its newline arrives, so the closing line needs one too; without
    // it the heredoc counts as not terminated.
    if (ch == '\n') {
      if (closes(src_.substr(line_start, prev_offset_ - line_start))) return {};
      line_start = offset_;
    }
    if (ch == kEof) return Fail(PosError(CurrentPos(), "heredoc not terminated"));
    if (ch == 0xFFFFFFFE) return Fail(PosError(error_pos_, "illegal UTF-8 encoding"));
  }
}

Status Lexer::ScanComment(char32_t first) {
  if (first == '#' || (first == '/' && Peek() != '*')) {
    if (first == '/' && Peek() != '/') {
      return Fail(PosError(CurrentPos(), "expected '/' for comment"));
    }
    char32_t ch = Read();
    while (ch != '\n' && ch != kEof) {
      if (ch == 0xFFFFFFFE) return Fail(PosError(error_pos_, "illegal UTF-8 encoding"));
      ch = Read();
    }
    return {};
  }
  Read();  // the '*'
  char32_t ch = Read();
  for (;;) {
    if (ch == kEof) return Fail(PosError(CurrentPos(), "comment not terminated"));
    if (ch == 0xFFFFFFFE) return Fail(PosError(error_pos_, "illegal UTF-8 encoding"));
    char32_t prev = ch;
    ch = Read();
    if (prev == '*' && ch == '/') return {};
  }
}

}  // namespace brenvix::hcl1
