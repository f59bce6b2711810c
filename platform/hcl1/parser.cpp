#include "platform/hcl1/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

namespace brenvix::hcl1 {
namespace {

// A failure while parsing; `eof` marks the end of input met where an item
// could start or a value was due, which ends the enclosing list quietly.
struct ParseError {
  bool eof = false;
  std::optional<Error> error;
};
template <typename T>
using PResult = std::expected<T, ParseError>;

std::unexpected<ParseError> EofError() { return std::unexpected(ParseError{true, std::nullopt}); }
std::unexpected<ParseError> At(Pos pos, std::string message) {
  return std::unexpected(ParseError{false, PosError(pos, message)});
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  Result<NodePtr> Run() {
    auto [list, err] = ObjectList(false);
    if (lex_error_) return Fail(*lex_error_);
    if (err) return Fail(*err->error);
    auto node = std::make_shared<Node>(std::move(list));
    return NodePtr(std::move(node));
  }

 private:
  struct ListResult {
    Node list;
    std::optional<ParseError> err;
  };

  Token Scan() {
    if (unscanned_) {
      unscanned_ = false;
      return tok_;
    }
    if (lex_error_) {
      tok_.type = TokenType::kEof;
      return tok_;
    }
    auto t = lexer_.Next();
    if (!t) {
      // A malformed token fails the document; parsing runs on to its end.
      lex_error_ = t.error();
      tok_ = Token{};
      return tok_;
    }
    tok_ = *t;
    return tok_;
  }
  void Unscan() { unscanned_ = true; }

  // Items up to the end of input, or (inside braces) up to the closing
  // brace, which is left unread. Items may be separated by commas.
  ListResult ObjectList(bool in_object) {
    ListResult r;
    r.list.kind = Node::Kind::kObjectList;
    r.list.pos = tok_.pos;
    for (;;) {
      if (in_object) {
        Token t = Scan();
        Unscan();
        if (t.type == TokenType::kRBrace) break;
      }
      auto item = ObjectItemRule();
      if (!item && item.error().eof) break;
      if (!item) {
        r.err = item.error();
        return r;
      }
      r.list.items.push_back(std::move(*item));
      if (Scan().type != TokenType::kComma) Unscan();
    }
    return r;
  }

  PResult<ObjectItem> ObjectItemRule() {
    std::vector<Token> keys;
    auto err = ObjectKey(&keys);
    if (!keys.empty() && err && err->eof) err.reset();
    if (!keys.empty() && err && tok_.type == TokenType::kRBrace) {
      // Keys with no value inside an object: report the missing value below,
      // and keep the enclosing object from taking the brace as its end.
      err.reset();
      tok_.type = TokenType::kEof;
    }
    if (err) return std::unexpected(*err);

    ObjectItem item;
    item.keys = std::move(keys);
    switch (tok_.type) {
      case TokenType::kAssign: {
        auto v = Object();
        if (!v) return std::unexpected(v.error());
        item.val = std::move(*v);
        break;
      }
      case TokenType::kLBrace: {
        auto v = ObjectType(item.keys.size() - 1);
        if (!v) return std::unexpected(v.error());
        item.val = std::move(*v);
        break;
      }
      default: {
        std::string joined;
        for (const Token& k : item.keys) {
          if (!joined.empty()) joined += ' ';
          joined += k.text;
        }
        return At(
            tok_.pos,
            fmt::format("key '{}' expected start of object ('{{') or assignment ('=')", joined));
      }
    }
    return item;
  }

  // Reads keys up to "=" or "{" (which stays the current token).
  std::optional<ParseError> ObjectKey(std::vector<Token>* keys) {
    for (;;) {
      Token t = Scan();
      switch (t.type) {
        case TokenType::kEof:
          return ParseError{true, std::nullopt};
        case TokenType::kAssign:
          if (keys->size() > 1) {
            keys->clear();
            return At(t.pos, "nested object expected: LBRACE got: ASSIGN").error();
          }
          if (keys->empty()) return At(t.pos, "no object keys found!").error();
          return std::nullopt;
        case TokenType::kLBrace:
          if (keys->empty()) return At(t.pos, "expected: IDENT | STRING got: LBRACE").error();
          return std::nullopt;
        case TokenType::kIdent:
        case TokenType::kString:
          keys->push_back(t);
          break;
        default:
          return At(t.pos, fmt::format("expected: IDENT | STRING | ASSIGN | LBRACE got: {}",
                                       TokenTypeName(t.type)))
              .error();
      }
    }
  }

  static NodePtr Literal(const Token& t) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kLiteral;
    n->pos = t.pos;
    n->token = t;
    return n;
  }

  static bool IsLiteral(TokenType t) {
    return t == TokenType::kNumber || t == TokenType::kFloat || t == TokenType::kBool ||
           t == TokenType::kString || t == TokenType::kHeredoc;
  }

  PResult<NodePtr> Object() {
    Token t = Scan();
    if (IsLiteral(t.type)) return Literal(t);
    switch (t.type) {
      case TokenType::kLBrace:
        return ObjectType();
      case TokenType::kLBrack:
        return ListType();
      case TokenType::kEof:
        return EofError();
      default:
        return At(t.pos, fmt::format("Unknown token: {}:{} {} {}", t.pos.line, t.pos.column,
                                     TokenTypeName(t.type), t.text));
    }
  }

  // Bounds the recursion of nested objects and lists, here and in the
  // decoder.
  static constexpr int kMaxDepth = 500;
  struct DepthGuard {
    DepthGuard(int* d, int levels) : d_(d), levels_(levels) { *d_ += levels_; }
    ~DepthGuard() { *d_ -= levels_; }
    int* d_;
    int levels_;
  };

  // The current token is "{". A block's labels each nest its body one level
  // deeper once decoded, so they count as levels too.
  PResult<NodePtr> ObjectType(std::size_t labels = 0) {
    const Pos lbrace = tok_.pos;
    DepthGuard guard(&depth_, 1 + static_cast<int>(std::min<std::size_t>(labels, kMaxDepth)));
    if (depth_ > kMaxDepth) return At(lbrace, "nesting too deep");
    auto [list, err] = ObjectList(true);
    // A failure that stopped at a closing brace still lets the object end
    // there (`{ b = }` reads as an empty object).
    if (err && tok_.type != TokenType::kRBrace) return std::unexpected(*err);
    Token t = Scan();
    if (t.type != TokenType::kRBrace) {
      return At(t.pos,
                fmt::format("object expected closing RBRACE got: {}", TokenTypeName(t.type)));
    }
    auto n = std::make_shared<Node>(std::move(list));
    n->kind = Node::Kind::kObjectType;
    n->pos = lbrace;
    return NodePtr(std::move(n));
  }

  // The current token is "[".
  PResult<NodePtr> ListType() {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kList;
    n->pos = tok_.pos;
    DepthGuard guard(&depth_, 1);
    if (depth_ > kMaxDepth) return At(n->pos, "nesting too deep");
    bool need_comma = false;
    for (;;) {
      Token t = Scan();
      if (need_comma && t.type != TokenType::kComma && t.type != TokenType::kRBrack) {
        return At(t.pos, fmt::format("error parsing list, expected comma or list end, got: {}",
                                     TokenTypeName(t.type)));
      }
      if (IsLiteral(t.type)) {
        n->elems.push_back(Literal(t));
        need_comma = true;
        continue;
      }
      switch (t.type) {
        case TokenType::kComma:
          need_comma = false;
          continue;
        case TokenType::kLBrace: {
          auto o = ObjectType();
          if (!o) {
            return At(t.pos, fmt::format("error while trying to parse object within list: {}",
                                         Describe(o.error())));
          }
          n->elems.push_back(std::move(*o));
          need_comma = true;
          continue;
        }
        case TokenType::kLBrack: {
          // A nested list asks for no comma after it.
          auto l = ListType();
          if (!l) {
            return At(t.pos, fmt::format("error while trying to parse list within list: {}",
                                         Describe(l.error())));
          }
          n->elems.push_back(std::move(*l));
          continue;
        }
        case TokenType::kRBrack:
          return NodePtr(std::move(n));
        default:
          return At(t.pos,
                    fmt::format("unexpected token while parsing list: {}", TokenTypeName(t.type)));
      }
    }
  }

  static std::string Describe(const ParseError& e) {
    return e.error ? e.error->Message() : std::string("EOF");
  }

  Lexer lexer_;
  Token tok_;
  bool unscanned_ = false;
  int depth_ = 0;
  std::optional<Error> lex_error_;
};

}  // namespace

Result<NodePtr> ParseDocument(std::string_view text) { return Parser(text).Run(); }

}  // namespace brenvix::hcl1
