// A scannerless recursive-descent parser of the HCL native syntax. Newlines
// end attributes and blocks, except inside brackets, parentheses and
// interpolations, where they are white space.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/text.h"
#include "platform/hcl2/hcl2.h"

namespace brenvix::hcl2 {
namespace {

// Thrown inside the parser only; Parse turns it into an error value.
struct ParseFailure {
  Diagnostic diag;
};

bool IsIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsIdentChar(unsigned char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  Parser(std::string_view src, std::string filename)
      : src_(src), end_(src.size()), filename_(std::move(filename)) {
    line_starts_.push_back(0);
    chars_before_.reserve(src_.size() / kCharStride + 1);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < src_.size(); ++i) {
      if (i % kCharStride == 0) chars_before_.push_back(chars);
      if (IsCharStart(src_[i])) ++chars;
      if (src_[i] == '\n') line_starts_.push_back(i + 1);
    }
    if (src_.size() % kCharStride == 0) chars_before_.push_back(chars);
  }

  File ParseFile() {
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    File f;
    f.filename = filename_;
    f.body = ParseBody(/*nested=*/false);
    return f;
  }

 private:
  // ---- positions and failures ----

  // Columns count characters (UTF-8 lead bytes). The count before every
  // kCharStride-th byte is kept, so that a position costs a bounded scan
  // however long its line is.
  static constexpr std::size_t kCharStride = 256;
  static bool IsCharStart(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
  std::size_t CharsBefore(std::size_t byte) const {
    byte = std::min(byte, src_.size());
    std::size_t i = byte / kCharStride * kCharStride;
    std::size_t chars = chars_before_[byte / kCharStride];
    for (; i < byte; ++i) chars += IsCharStart(src_[i]);
    return chars;
  }

  Pos PosAt(std::size_t byte) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), byte);
    std::size_t line_index = static_cast<std::size_t>(it - line_starts_.begin()) - 1;
    const std::size_t column = CharsBefore(byte) - CharsBefore(line_starts_[line_index]) + 1;
    return Pos{static_cast<int>(line_index) + 1, static_cast<int>(column), byte};
  }
  Range RangeOf(std::size_t from, std::size_t to) const {
    return Range{filename_, PosAt(from), PosAt(std::max(from, to))};
  }
  [[noreturn]] void Fail(std::string summary, std::string detail, std::size_t from,
                         std::size_t to) const {
    throw ParseFailure{Diagnostic{std::move(summary), std::move(detail), RangeOf(from, to)}};
  }
  [[noreturn]] void FailHere(std::string summary, std::string detail) const {
    Fail(std::move(summary), std::move(detail), pos_, std::min(pos_ + 1, end_));
  }

  // Bounds the recursion of nested blocks and expressions, so that a
  // hostile file fails to parse instead of exhausting the stack.
  static constexpr int kMaxDepth = 500;
  class DepthGuard {
   public:
    explicit DepthGuard(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) {
        --p_.depth_;
        p_.FailHere("Nesting too deep", "Blocks and expressions may be nested at most " +
                                            std::to_string(kMaxDepth) + " levels deep.");
      }
    }
    ~DepthGuard() { --p_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Parser& p_;
  };

  // ---- characters ----

  bool AtEnd() const { return pos_ >= end_; }
  char Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < end_ ? src_[pos_ + ahead] : '\0';
  }
  bool LooksAt(std::string_view s) const {
    return pos_ + s.size() <= end_ && src_.substr(pos_, s.size()) == s;
  }
  bool AtNewline() const { return Peek() == '\n' || (Peek() == '\r' && Peek(1) == '\n'); }

  // Skips blanks and comments. A line comment stops before its newline so
  // that the newline still ends the construct; with `newlines` the newline
  // is skipped as well.
  void Skip(bool newlines) {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (newlines && AtNewline()) {
        pos_ += c == '\r' ? 2 : 1;
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && Peek() != '\n' && !AtNewline()) ++pos_;
      } else if (c == '/' && Peek(1) == '*') {
        std::size_t start = pos_;
        std::size_t close = src_.find("*/", pos_ + 2);
        if (close == std::string_view::npos || close + 2 > end_) {
          Fail("Unterminated template string", "No closing marker was found for the comment.",
               start, end_);
        }
        pos_ = close + 2;
      } else {
        break;
      }
    }
  }

  std::string ParseIdent() {
    std::size_t start = pos_;
    while (!AtEnd() && IsIdentChar(static_cast<unsigned char>(Peek()))) ++pos_;
    return std::string(src_.substr(start, pos_ - start));
  }

  // ---- bodies ----

  // Ends at the closing brace (nested) or at the end of the file.
  Body ParseBody(bool nested) {
    std::optional<DepthGuard> guard;
    if (nested) guard.emplace(*this);
    Body body;
    AttributeIndex names;
    for (;;) {
      Skip(/*newlines=*/true);
      if (AtEnd()) {
        if (nested) FailHere("Unclosed configuration block",
                             "There is no closing brace for this block before the end of the file.");
        body.end_range = RangeOf(pos_, pos_);
        return body;
      }
      if (Peek() == '}') {
        if (!nested) FailHere("Argument or block definition required",
                              "An argument or block definition is required here.");
        body.end_range = RangeOf(pos_, pos_ + 1);
        ++pos_;
        return body;
      }
      ParseItem(body, names, /*single_line=*/false);
    }
  }

  // The attributes of the body being read, by name.
  using AttributeIndex = std::unordered_map<std::string, std::size_t>;

  void AddAttribute(Body& body, AttributeIndex& names, Attribute attr) {
    auto [it, added] = names.try_emplace(attr.name, body.attributes.size());
    if (!added) {
      const Attribute& a = body.attributes[it->second];
      Fail("Attribute redefined",
           "The argument \"" + attr.name + "\" was already set at " + a.name_range.String() +
               ". Each argument may be set only once.",
           attr.name_range.start.byte, attr.name_range.end.byte);
    }
    body.attributes.push_back(std::move(attr));
  }

  // One attribute or block. In a single-line block the attribute ends at
  // the closing brace instead of a newline.
  void ParseItem(Body& body, AttributeIndex& names, bool single_line) {
    std::size_t start = pos_;
    if (!IsIdentStart(static_cast<unsigned char>(Peek()))) {
      FailHere("Argument or block definition required",
               "An argument or block definition is required here.");
    }
    std::string name = ParseIdent();
    Range name_range = RangeOf(start, pos_);
    Skip(false);
    if (Peek() == '=' && Peek(1) != '=') {
      ++pos_;
      ExprPtr expr = ParseExpr(/*nl_ignored=*/false);
      Attribute attr{name, expr, name_range, RangeOf(start, pos_)};
      Skip(false);
      if (!(AtEnd() || AtNewline() || (single_line && Peek() == '}'))) {
        FailHere("Missing newline after argument",
                 "An argument definition must end with a newline.");
      }
      AddAttribute(body, names, std::move(attr));
      return;
    }
    if (single_line) {
      Fail("Invalid single-argument block definition",
           "A single-line block definition can contain only a single argument.", start, pos_);
    }
    Block block;
    block.type = name;
    block.type_range = name_range;
    std::size_t def_end = name_range.end.byte;
    for (;;) {
      Skip(false);
      if (Peek() == '{') break;
      std::size_t label_start = pos_;
      if (Peek() == '"') {
        ExprPtr label = ParseQuoted();
        if (label->kind != Expr::Kind::kTemplate ||
            std::any_of(label->parts.begin(), label->parts.end(),
                        [](const TemplatePart& p) { return !p.is_literal; })) {
          Fail("Invalid block label", "Template sequences are not allowed in block labels.",
               label_start, pos_);
        }
        std::string text;
        for (const TemplatePart& p : label->parts) text += p.literal;
        block.labels.push_back(std::move(text));
      } else if (IsIdentStart(static_cast<unsigned char>(Peek()))) {
        block.labels.push_back(ParseIdent());
      } else if (Peek() == '=') {
        FailHere("Invalid argument definition",
                 "An argument definition must have exactly one name before the equals sign.");
      } else {
        FailHere("Invalid block definition",
                 "Either a quoted string block label or an opening brace (\"{\") is expected "
                 "here.");
      }
      block.label_ranges.push_back(RangeOf(label_start, pos_));
      def_end = pos_;
    }
    block.def_range = RangeOf(start, def_end);
    std::size_t open = pos_;
    ++pos_;  // '{'
    Skip(false);
    auto inner = std::make_shared<Body>();
    if (Peek() == '}') {
      inner->end_range = RangeOf(pos_, pos_ + 1);
      ++pos_;
    } else if (AtNewline() || AtEnd()) {
      *inner = ParseBody(/*nested=*/true);
    } else {
      AttributeIndex inner_names;
      ParseItem(*inner, inner_names, /*single_line=*/true);
      Skip(false);
      if (Peek() != '}') {
        Fail("Invalid single-argument block definition",
             "A single-line block definition must end with a closing brace immediately after "
             "its single argument definition.",
             open, pos_);
      }
      inner->end_range = RangeOf(pos_, pos_ + 1);
      ++pos_;
    }
    block.body = std::move(inner);
    Skip(false);
    if (!(AtEnd() || AtNewline())) {
      FailHere("Missing newline after block definition",
               "A block definition must end with a newline.");
    }
    body.blocks.push_back(std::move(block));
  }

  // ---- expressions ----

  static std::shared_ptr<Expr> NewExpr(Expr::Kind kind) {
    auto e = std::make_shared<Expr>();
    e->kind = kind;
    return e;
  }

  ExprPtr ParseExpr(bool nl_ignored) {
    Skip(nl_ignored);
    DepthGuard guard(*this);
    std::size_t start = pos_;
    ExprPtr operand = ParseUnary(nl_ignored);
    // Constant files need no operators; refuse them instead of misreading.
    std::size_t save = pos_;
    Skip(nl_ignored);
    static constexpr std::string_view kOps[] = {"==", "!=", "<=", ">=", "&&", "||", "+", "-",
                                                "*",  "/",  "%",  "<",  ">",  "?"};
    for (std::string_view op : kOps) {
      if (LooksAt(op) && !(op == "/" && (Peek(1) == '/' || Peek(1) == '*'))) {
        Fail("Unsupported operator",
             "The operator \"" + std::string(op) + "\" cannot be used in this configuration.",
             start, pos_ + op.size());
      }
    }
    pos_ = save;
    return operand;
  }

  ExprPtr ParseUnary(bool nl_ignored) {
    std::size_t start = pos_;
    if (Peek() == '-' || Peek() == '!') {
      auto e = NewExpr(Peek() == '-' ? Expr::Kind::kNegate : Expr::Kind::kNot);
      ++pos_;
      Skip(nl_ignored);
      DepthGuard guard(*this);
      e->items.push_back(ParseUnary(nl_ignored));
      e->range = RangeOf(start, pos_);
      return e;
    }
    ExprPtr primary = ParsePrimary();
    if (primary->kind != Expr::Kind::kVariable && (Peek() == '[' || Peek() == '.')) {
      Fail("Unsupported expression", "Index and attribute access cannot be used here.", start,
           pos_ + 1);
    }
    return primary;
  }

  ExprPtr ParsePrimary() {
    std::size_t start = pos_;
    char c = Peek();
    if (IsDigit(c)) return ParseNumber();
    if (c == '"') return ParseQuoted();
    if (LooksAt("<<")) return ParseHeredoc();
    if (c == '[') return ParseTuple();
    if (c == '{') return ParseObject();
    if (c == '(') {
      ++pos_;
      ExprPtr inner = ParseExpr(/*nl_ignored=*/true);
      Skip(true);
      if (Peek() != ')') {
        FailHere("Unbalanced parentheses",
                 "Expected a closing parenthesis to terminate the expression.");
      }
      ++pos_;
      return inner;
    }
    if (IsIdentStart(static_cast<unsigned char>(c))) {
      std::string name = ParseIdent();
      if (name == "true" || name == "false" || name == "null") {
        auto e = NewExpr(Expr::Kind::kLiteral);
        if (name != "null") e->literal = Value(name == "true");
        e->range = RangeOf(start, pos_);
        return e;
      }
      if (Peek() == '(' || LooksAt("::")) return ParseCall(std::move(name), start);
      auto e = NewExpr(Expr::Kind::kVariable);
      e->name = std::move(name);
      ParseTraversal();
      e->range = RangeOf(start, pos_);
      return e;
    }
    if (AtEnd() || AtNewline()) {
      FailHere("Missing expression", "Expected the start of an expression, but found the end "
                                     "of the line.");
    }
    FailHere("Invalid expression",
             "Expected the start of an expression, but found an invalid expression token.");
  }

  // Attribute and index steps after a variable; evaluation refuses the
  // variable anyway, so the steps are only checked for syntax.
  void ParseTraversal() {
    for (;;) {
      if (Peek() == '.') {
        ++pos_;
        if (Peek() == '*') {
          ++pos_;
        } else if (IsIdentStart(static_cast<unsigned char>(Peek()))) {
          ParseIdent();
        } else if (IsDigit(Peek())) {
          while (IsDigit(Peek())) ++pos_;
        } else {
          FailHere("Invalid attribute name", "An attribute name is required after a dot.");
        }
      } else if (Peek() == '[') {
        ++pos_;
        Skip(true);
        if (Peek() == '*') {
          ++pos_;
        } else {
          ParseExpr(true);
        }
        Skip(true);
        if (Peek() != ']') FailHere("Missing close bracket on index",
                                    "The index operator must end with a closing bracket (\"]\").");
        ++pos_;
      } else {
        return;
      }
    }
  }

  ExprPtr ParseCall(std::string name, std::size_t start) {
    while (LooksAt("::")) {
      pos_ += 2;
      name += "::" + ParseIdent();
    }
    if (Peek() != '(') FailHere("Invalid function call", "A function call needs arguments.");
    ++pos_;
    auto e = NewExpr(Expr::Kind::kFunctionCall);
    e->name = std::move(name);
    for (;;) {
      Skip(true);
      if (Peek() == ')') break;
      e->items.push_back(ParseExpr(true));
      Skip(true);
      if (LooksAt("...")) pos_ += 3;
      Skip(true);
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != ')') {
        FailHere("Missing argument separator",
                 "A comma is required to separate each function argument from the next.");
      }
    }
    ++pos_;
    e->range = RangeOf(start, pos_);
    return e;
  }

  ExprPtr ParseNumber() {
    std::size_t start = pos_;
    while (IsDigit(Peek())) ++pos_;
    bool whole = true;
    if (Peek() == '.' && IsDigit(Peek(1))) {
      whole = false;
      ++pos_;
      while (IsDigit(Peek())) ++pos_;
    }
    if ((Peek() == 'e' || Peek() == 'E') &&
        (IsDigit(Peek(1)) || ((Peek(1) == '+' || Peek(1) == '-') && IsDigit(Peek(2))))) {
      whole = false;
      pos_ += 2;
      while (IsDigit(Peek())) ++pos_;
    }
    std::string text(src_.substr(start, pos_ - start));
    auto e = NewExpr(Expr::Kind::kLiteral);
    std::int64_t i = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (whole && ec == std::errc() && ptr == text.data() + text.size()) {
      e->literal = Number::Int(i);
    } else {
      e->literal = Number::Float(std::strtod(text.c_str(), nullptr));
    }
    e->range = RangeOf(start, pos_);
    return e;
  }

  ExprPtr ParseTuple() {
    std::size_t start = pos_;
    ++pos_;  // '['
    Skip(true);
    if (LooksAt("for") && !IsIdentChar(static_cast<unsigned char>(Peek(3)))) {
      Fail("Unsupported expression", "For expressions cannot be used in this configuration.",
           start, pos_ + 3);
    }
    auto e = NewExpr(Expr::Kind::kTuple);
    for (;;) {
      Skip(true);
      if (Peek() == ']') break;
      if (AtEnd()) FailHere("Missing item separator", "Expected a comma to mark the beginning "
                                                      "of the next item.");
      e->items.push_back(ParseExpr(true));
      Skip(true);
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != ']') {
        FailHere("Missing item separator",
                 "Expected a comma to mark the beginning of the next item.");
      }
    }
    ++pos_;
    e->range = RangeOf(start, pos_);
    return e;
  }

  ExprPtr ParseObject() {
    std::size_t start = pos_;
    ++pos_;  // '{'
    Skip(true);
    if (LooksAt("for") && !IsIdentChar(static_cast<unsigned char>(Peek(3)))) {
      Fail("Unsupported expression", "For expressions cannot be used in this configuration.",
           start, pos_ + 3);
    }
    auto e = NewExpr(Expr::Kind::kObject);
    for (;;) {
      Skip(true);
      if (Peek() == '}') break;
      if (AtEnd()) FailHere("Unterminated object constructor expression",
                            "There is no corresponding closing brace before the end of the file.");
      std::size_t key_start = pos_;
      ExprPtr key;
      if (IsIdentStart(static_cast<unsigned char>(Peek()))) {
        // A bare name is the key's text, not a variable.
        std::string name = ParseIdent();
        std::size_t after = pos_;
        Skip(false);
        if (Peek() == '=' || Peek() == ':') {
          auto k = NewExpr(Expr::Kind::kLiteral);
          k->literal = Value(std::move(name));
          k->range = RangeOf(key_start, after);
          key = k;
        } else {
          pos_ = key_start;
          key = ParseExpr(false);
        }
      } else {
        key = ParseExpr(false);
      }
      Skip(false);
      if (!(Peek() == '=' || Peek() == ':') || LooksAt("==")) {
        FailHere("Missing key/value separator",
                 "Expected an equals sign (\"=\") to mark the beginning of the attribute value.");
      }
      ++pos_;
      ExprPtr value = ParseExpr(false);
      e->keys.push_back(std::move(key));
      e->items.push_back(std::move(value));
      Skip(false);
      if (Peek() == ',') {
        ++pos_;
      } else if (AtNewline()) {
        // a newline separates items
      } else if (Peek() != '}') {
        FailHere("Missing attribute separator",
                 "Expected a newline or comma to mark the beginning of the next attribute.");
      }
    }
    ++pos_;
    e->range = RangeOf(start, pos_);
    return e;
  }

  // A quoted template: escapes, "$${" and "%%{" literals, interpolations.
  ExprPtr ParseQuoted() {
    std::size_t start = pos_;
    ++pos_;  // '"'
    auto e = NewExpr(Expr::Kind::kTemplate);
    std::string lit;
    auto flush = [&] {
      if (!lit.empty()) e->parts.push_back(TemplatePart{true, std::move(lit), nullptr});
      lit.clear();
    };
    for (;;) {
      if (AtEnd()) {
        Fail("Unterminated template string", "No closing marker was found for the string.", start,
             pos_);
      }
      char c = Peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == '\n' || (c == '\r' && Peek(1) == '\n')) {
        Fail("Invalid multi-line string",
             "Quoted strings may not be split over multiple lines. To produce a multi-line "
             "string, either use the \\n escape to represent a newline character or use the "
             "\"heredoc\" multi-line template syntax.",
             start, pos_ + 1);
      }
      if (c == '\\') {
        ParseEscape(lit);
        continue;
      }
      if (ParseTemplateSpecial(*e, lit, flush)) continue;
      lit += c;
      ++pos_;
    }
    flush();
    e->range = RangeOf(start, pos_);
    return e;
  }

  void ParseEscape(std::string& lit) {
    std::size_t start = pos_;
    ++pos_;
    char c = Peek();
    switch (c) {
      case 'n': lit += '\n'; ++pos_; return;
      case 'r': lit += '\r'; ++pos_; return;
      case 't': lit += '\t'; ++pos_; return;
      case '"': lit += '"'; ++pos_; return;
      case '\\': lit += '\\'; ++pos_; return;
      case 'u':
      case 'U': {
        std::size_t digits = c == 'u' ? 4 : 8;
        ++pos_;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          char h = Peek();
          const int v = text::HexDigitValue(h);
          if (v < 0) {
            Fail("Invalid escape sequence",
                 "The \\" + std::string(1, c) + " escape sequence must be followed by " +
                     std::to_string(digits) + " hexadecimal digits.",
                 start, pos_);
          }
          cp = cp * 16 + static_cast<std::uint32_t>(v);
          ++pos_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          Fail("Invalid escape sequence", "The escape sequence does not name a character.", start,
               pos_);
        }
        text::AppendUtf8(lit, cp);
        return;
      }
      default:
        Fail("Invalid escape sequence",
             "The symbol \"" + std::string(1, c) + "\" is not a valid escape sequence selector.",
             start, pos_ + 1);
    }
  }

  // "$${", "%%{", "${ ... }" and "%{": true when something was consumed.
  template <typename Flush>
  bool ParseTemplateSpecial(Expr& e, std::string& lit, Flush& flush) {
    if (LooksAt("$${")) {
      lit += "${";
      pos_ += 3;
      return true;
    }
    if (LooksAt("%%{")) {
      lit += "%{";
      pos_ += 3;
      return true;
    }
    if (LooksAt("%{")) {
      Fail("Unsupported template directive",
           "Template directives cannot be used in this configuration; write \"%%{\" for a "
           "literal \"%{\".",
           pos_, pos_ + 2);
    }
    if (!LooksAt("${")) return false;
    std::size_t start = pos_;
    pos_ += 2;
    if (Peek() == '~') {
      ++pos_;
      while (!lit.empty() && std::string_view(" \t\r\n").find(lit.back()) != std::string_view::npos)
        lit.pop_back();
      // Earlier literal parts are trimmed as well when nothing else is left.
      if (lit.empty()) {
        while (!e.parts.empty() && e.parts.back().is_literal) {
          std::string& prev = e.parts.back().literal;
          while (!prev.empty() &&
                 std::string_view(" \t\r\n").find(prev.back()) != std::string_view::npos)
            prev.pop_back();
          if (!prev.empty()) break;
          e.parts.pop_back();
        }
      }
    }
    flush();
    ExprPtr inner = ParseExpr(/*nl_ignored=*/true);
    Skip(true);
    bool strip_after = false;
    if (Peek() == '~') {
      strip_after = true;
      ++pos_;
    }
    if (Peek() != '}') {
      Fail("Extra characters after interpolation expression",
           "Expected a closing brace to end the interpolation expression.", start, pos_ + 1);
    }
    ++pos_;
    e.parts.push_back(TemplatePart{false, {}, inner});
    if (strip_after) {
      while (!AtEnd() && std::string_view(" \t\r\n").find(Peek()) != std::string_view::npos)
        ++pos_;
    }
    return true;
  }

  // "<<EOT" or "<<-EOT", a newline, lines, then a line holding the marker.
  ExprPtr ParseHeredoc() {
    std::size_t start = pos_;
    pos_ += 2;
    bool flush_indent = false;
    if (Peek() == '-') {
      flush_indent = true;
      ++pos_;
    }
    if (!IsIdentStart(static_cast<unsigned char>(Peek()))) {
      Fail("Invalid heredoc introduction",
           "A heredoc introduction must be followed by an identifier naming its marker.", start,
           pos_ + 1);
    }
    std::string marker = ParseIdent();
    if (!AtNewline()) {
      Fail("Invalid heredoc introduction",
           "The heredoc marker must be followed immediately by a newline.", start, pos_ + 1);
    }
    pos_ += Peek() == '\r' ? 2 : 1;
    std::size_t content_start = pos_;
    // Find the closing line: optional blanks, the marker, then the line end.
    std::size_t line = pos_;
    std::size_t content_end = std::string_view::npos;
    std::size_t after_marker = 0;
    while (line < end_) {
      std::size_t eol = src_.find('\n', line);
      if (eol == std::string_view::npos || eol > end_) eol = end_;
      std::string_view text = src_.substr(line, eol - line);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      std::size_t first = text.find_first_not_of(" \t");
      if (first != std::string_view::npos && text.substr(first) == marker) {
        content_end = line;
        after_marker = line + first + marker.size();
        break;
      }
      line = eol + 1;
    }
    if (content_end == std::string_view::npos) {
      Fail("Unterminated template string",
           "No closing marker was found for the heredoc \"" + marker + "\".", start, end_);
    }
    // Parse the content as a template without backslash escapes.
    auto e = NewExpr(Expr::Kind::kTemplate);
    std::size_t saved_end = end_;
    end_ = content_end;
    std::string lit;
    auto flush = [&] {
      if (!lit.empty()) e->parts.push_back(TemplatePart{true, std::move(lit), nullptr});
      lit.clear();
    };
    pos_ = content_start;
    while (!AtEnd()) {
      if (ParseTemplateSpecial(*e, lit, flush)) continue;
      lit += Peek();
      ++pos_;
    }
    flush();
    end_ = saved_end;
    pos_ = after_marker;
    if (flush_indent) FlushIndent(*e);
    e->range = RangeOf(start, pos_);
    return e;
  }

  // Removes the smallest indentation of the non-blank lines from every
  // non-blank line; lines of blanks only are neither counted nor changed.
  static void FlushIndent(Expr& e) {
    struct Token {
      bool is_literal;
      std::string text;
      ExprPtr expr;
    };
    std::vector<Token> tokens;
    for (TemplatePart& p : e.parts) {
      if (!p.is_literal) {
        tokens.push_back({false, {}, p.expr});
        continue;
      }
      std::size_t from = 0;
      while (from < p.literal.size()) {
        std::size_t nl = p.literal.find('\n', from);
        std::size_t to = nl == std::string::npos ? p.literal.size() : nl + 1;
        tokens.push_back({true, p.literal.substr(from, to - from), nullptr});
        from = to;
      }
    }
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t min_spaces = kNone;
    std::vector<std::size_t> adjust;
    bool newline = true;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      if (newline) {
        newline = false;
        std::size_t spaces = 0;
        if (t.is_literal) {
          std::size_t first = t.text.find_first_not_of(" \t\r\n\v\f");
          if (first == std::string::npos && !t.text.empty() && t.text.back() == '\n') {
            spaces = kNone;
          } else {
            std::size_t n = first == std::string::npos ? t.text.size() : first;
            spaces = 0;
            for (std::size_t k = 0; k < n; ++k) {
              if ((static_cast<unsigned char>(t.text[k]) & 0xC0) != 0x80) ++spaces;
            }
            adjust.push_back(i);
          }
        }
        min_spaces = std::min(min_spaces, spaces);
      }
      if (t.is_literal && !t.text.empty() && t.text.back() == '\n') newline = true;
    }
    if (min_spaces == kNone) min_spaces = 0;
    for (std::size_t i : adjust) tokens[i].text.erase(0, min_spaces);
    std::vector<TemplatePart> parts;
    for (Token& t : tokens) {
      if (!t.is_literal) {
        parts.push_back(TemplatePart{false, {}, t.expr});
      } else if (!parts.empty() && parts.back().is_literal) {
        parts.back().literal += t.text;
      } else if (!t.text.empty()) {
        parts.push_back(TemplatePart{true, std::move(t.text), nullptr});
      }
    }
    e.parts = std::move(parts);
  }

  std::string_view src_;
  std::size_t end_;
  std::string filename_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::size_t> line_starts_;
  std::vector<std::size_t> chars_before_;  // characters before byte k * kCharStride
};

}  // namespace

Result<File> Parse(std::string_view content, std::string_view filename) {
  try {
    Parser p(content, std::string(filename));
    return p.ParseFile();
  } catch (const ParseFailure& f) {
    return Fail(Error(f.diag.Error()));
  }
}

}  // namespace brenvix::hcl2
