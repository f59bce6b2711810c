/*
 * Parses the text of one policy into a syntax tree by recursive descent. ParsePolicyText runs the
 * lexer and hands the tokens to a Parser, whose methods share one forward-moving position and one
 * error message. A method that fails records the error and returns false or null, and its callers
 * pass that up at once. Expressions go through a chain from the loosest binding to the tightest:
 * or, and, relation, sum, product, prefix operators, member access, primary. A `depth` argument
 * travels down this chain to bound nesting. Names and strings are copied into the tree, so it
 * doesn't depend on the source text.
 */
#include "platform/cedar/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>

#include "platform/cedar/lexer.h"

namespace brenvix::cedar {
namespace {

constexpr std::array<std::string_view, 9> kReserved = {"true", "false", "if",   "then", "else",
                                                       "in",   "is",    "like", "has"};

// Variable names and words such as `permit` or `when` are not reserved, so `context.when` parses,
// while `context.in` must be written `context["in"]`.
bool IsReserved(std::string_view id) {
  return id == "__cedar" || std::find(kReserved.begin(), kReserved.end(), id) != kReserved.end();
}

struct MethodInfo {
  std::string_view name;
  ExprKind kind;
  int args;  // -1: an extension method, whose arity is checked when it runs
};

// Extension methods share kExtCall with the functions below, so the node's name is what tells such
// calls apart. A new method needs an entry here, or ParseMethod rejects it.
constexpr std::array<MethodInfo, 24> kMethods = {{
    {"contains", ExprKind::kContains, 1},
    {"containsAll", ExprKind::kContainsAll, 1},
    {"containsAny", ExprKind::kContainsAny, 1},
    {"isEmpty", ExprKind::kIsEmpty, 0},
    {"hasTag", ExprKind::kHasTag, 1},
    {"getTag", ExprKind::kGetTag, 1},
    {"isIpv4", ExprKind::kExtCall, -1},
    {"isIpv6", ExprKind::kExtCall, -1},
    {"isLoopback", ExprKind::kExtCall, -1},
    {"isMulticast", ExprKind::kExtCall, -1},
    {"isInRange", ExprKind::kExtCall, -1},
    {"lessThan", ExprKind::kExtCall, -1},
    {"lessThanOrEqual", ExprKind::kExtCall, -1},
    {"greaterThan", ExprKind::kExtCall, -1},
    {"greaterThanOrEqual", ExprKind::kExtCall, -1},
    {"offset", ExprKind::kExtCall, -1},
    {"durationSince", ExprKind::kExtCall, -1},
    {"toDate", ExprKind::kExtCall, -1},
    {"toTime", ExprKind::kExtCall, -1},
    {"toMilliseconds", ExprKind::kExtCall, -1},
    {"toSeconds", ExprKind::kExtCall, -1},
    {"toMinutes", ExprKind::kExtCall, -1},
    {"toHours", ExprKind::kExtCall, -1},
    {"toDays", ExprKind::kExtCall, -1},
}};

constexpr std::array<std::string_view, 4> kFunctions = {"ip", "decimal", "datetime", "duration"};

// The pointer refers to the constant table, so it stays valid. Null means that there is no such
// method.
const MethodInfo* FindMethod(std::string_view name) {
  for (const MethodInfo& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

bool IsFunction(std::string_view name) {
  return std::find(kFunctions.begin(), kFunctions.end(), name) != kFunctions.end();
}

struct ParseError {
  std::string message;
};

using ExprPtr = std::unique_ptr<Expr>;

class Parser {
 public:
  // `tokens` must not be empty and must end with kEnd, as a successful Lex guarantees: Peek and
  // Next subtract 1 from the size, which would wrap around at zero.
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  std::expected<PolicyAst, std::string> Run() {
    PolicyAst policy;
    // A false result comes with `error_` filled, because the failing paths end in Fail.
    if (!ParsePolicy(&policy)) return std::unexpected(std::move(error_));
    return policy;
  }

 private:
  // Looking past the end gives the last token, kEnd, so callers can test Peek(1) without a bounds
  // check.
  const Token& Peek(std::size_t ahead = 0) const {
    return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
  }
  bool At(Tok k) const { return Peek().kind == k; }
  bool AtIdent(std::string_view text) const {
    return Peek().kind == Tok::kIdent && Peek().text == text;
  }
  // Doesn't move past kEnd. The returned reference stays valid after the step, since the token
  // list isn't changed once parsing starts.
  const Token& Next() {
    const Token& t = Peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }

  // Keeps the first message, so an outer method that fails afterwards can't replace the more exact
  // one. The offset is that of the current token, which is why most checks look at a token before
  // consuming it.
  bool Fail(std::string message) {
    if (error_.empty()) error_ = fmt::format("{} (at offset {})", message, Peek().offset);
    return false;
  }
  bool Unexpected() {
    const Token& t = Peek();
    if (t.kind == Tok::kEnd) return Fail("unexpected end of input");
    // A string token's text lacks its quotes, so they are put back for the message.
    return Fail(fmt::format("unexpected token `{}`", t.kind == Tok::kString
                                                         ? fmt::format("\"{}\"", t.text)
                                                         : std::string(t.text)));
  }
  bool Expect(Tok k) {
    if (!At(k)) return Unexpected();
    Next();
    return true;
  }

  ExprPtr Node(ExprKind kind) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    return e;
  }

  // --- policy and scope -------------------------------------------------

  bool ParsePolicy(PolicyAst* p) {
    // Annotation keys must be unique; the list in the policy keeps them in source order.
    std::set<std::string, std::less<>> annotated;
    while (At(Tok::kAt)) {
      Next();
      if (!At(Tok::kIdent)) return Unexpected();
      std::string key(Next().text);
      std::string value;
      // The parenthesized value is optional: a bare `@key` is stored with an empty string.
      if (At(Tok::kLParen)) {
        Next();
        if (!At(Tok::kString)) return Unexpected();
        if (!String(Next().text, &value)) return false;
        if (!Expect(Tok::kRParen)) return false;
      }
      // Inserts a copy, because the key is moved into the policy on the next line.
      if (!annotated.insert(key).second) return Fail(fmt::format("duplicate annotation: @{}", key));
      p->annotations.emplace_back(std::move(key), std::move(value));
    }
    if (AtIdent("permit")) {
      p->effect = Effect::kPermit;
    } else if (AtIdent("forbid")) {
      p->effect = Effect::kForbid;
    } else if (At(Tok::kIdent)) {
      return Fail(fmt::format("invalid policy effect: {}", Peek().text));
    } else {
      return Unexpected();
    }
    Next();
    if (!Expect(Tok::kLParen)) return false;
    if (!ScopeVar("principal") || !ParseScope(&p->principal, "principal")) return false;
    if (!Expect(Tok::kComma)) return false;
    if (!ScopeVar("action") || !ParseActionScope(&p->action)) return false;
    if (!Expect(Tok::kComma)) return false;
    if (!ScopeVar("resource") || !ParseScope(&p->resource, "resource")) return false;
    // One trailing comma is accepted after the resource. An identifier after that gets its own
    // message, since it would be a fourth scope element.
    if (At(Tok::kComma)) Next();
    if (At(Tok::kIdent)) {
      return Fail(fmt::format("this policy has an extra element in the scope: {}", Peek().text));
    }
    if (!Expect(Tok::kRParen)) return false;
    while (At(Tok::kIdent)) {
      Condition cond;
      if (AtIdent("when")) {
        cond.when = true;
      } else if (AtIdent("unless")) {
        cond.when = false;
      } else {
        return Fail(fmt::format("invalid policy condition: {}", Peek().text));
      }
      // A view into the source text and not into the token, so it can still be used in the message
      // below.
      std::string_view which = Next().text;
      if (!Expect(Tok::kLBrace)) return false;
      // Tested before parsing the body; otherwise `when {}` would be reported as an unexpected
      // `}`.
      if (At(Tok::kRBrace)) {
        return Fail(fmt::format("`{}` condition clause cannot be empty", which));
      }
      cond.body = ParseExpr(0);
      if (!cond.body) return false;
      if (!Expect(Tok::kRBrace)) return false;
      p->conditions.push_back(std::move(cond));
    }
    if (!Expect(Tok::kSemi)) return false;
    // The text must hold exactly one policy, so anything after its semicolon is an error.
    if (!At(Tok::kEnd)) return Unexpected();
    return true;
  }

  // The three variables have fixed places and order. A closing parenthesis here means the scope
  // ended early: `permit()` reports `principal` as missing, and `permit(principal,)` reports
  // `action`.
  bool ScopeVar(std::string_view want) {
    if (!At(Tok::kIdent)) {
      if (At(Tok::kRParen))
        return Fail(fmt::format("this policy is missing the `{}` variable in the scope", want));
      return Unexpected();
    }
    std::string_view got = Peek().text;
    if (got != want) {
      return Fail(fmt::format("found `{}` where the variable `{}` must be used", got, want));
    }
    Next();
    return true;
  }

  bool TemplateSlot() { return Fail("expected a static policy, got a template containing a slot"); }

  // With no operator after the variable this succeeds and leaves `s` as the caller made it, which
  // is the unconstrained form. Slots are tested before the entity so that a template gets its own
  // message.
  bool ParseScope(ScopeConstraint* s, std::string_view var) {
    if (At(Tok::kEq)) {
      Next();
      if (At(Tok::kQuestion)) return TemplateSlot();
      s->op = ScopeConstraint::Op::kEq;
      return ParseEntityRef(&s->entity);
    }
    if (AtIdent("in")) {
      Next();
      if (At(Tok::kQuestion)) return TemplateSlot();
      if (At(Tok::kLBracket)) {
        return Fail(fmt::format("the `{}` scope takes a single entity, not a set", var));
      }
      s->op = ScopeConstraint::Op::kIn;
      return ParseEntityRef(&s->entity);
    }
    if (AtIdent("is")) {
      Next();
      if (!ParsePath(&s->type)) return false;
      // Starts as a plain type test and becomes kIsIn if `in` follows, as in `principal is User in
      // Group::"a"`, where both `type` and `entity` are filled.
      s->op = ScopeConstraint::Op::kIs;
      if (AtIdent("in")) {
        Next();
        if (At(Tok::kQuestion)) return TemplateSlot();
        s->op = ScopeConstraint::Op::kIsIn;
        return ParseEntityRef(&s->entity);
      }
      return true;
    }
    return true;
  }

  bool CheckActionType(const EntityUID& uid) {
    std::string_view t = uid.type;
    // The suffix has 8 characters, so a longer type has something before it: `App::Action` passes
    // with 11, while `MyAction` fails for want of the `::`.
    if (t == "Action" || (t.size() > 8 && t.ends_with("::Action"))) return true;
    return Fail(
        fmt::format("expected an entity uid with type `Action` but got `{}`", ToString(uid)));
  }

  bool ParseActionScope(ActionConstraint* a) {
    if (At(Tok::kEq)) {
      Next();
      EntityUID uid;
      if (!ParseEntityRef(&uid) || !CheckActionType(uid)) return false;
      a->op = ActionConstraint::Op::kEq;
      a->entities.push_back(std::move(uid));
      return true;
    }
    if (AtIdent("in")) {
      Next();
      if (At(Tok::kLBracket)) {
        Next();
        // Set before the elements are read, so `action in []` is kept as a list with no entities.
        // A trailing comma is accepted too.
        a->op = ActionConstraint::Op::kInList;
        while (!At(Tok::kRBracket)) {
          EntityUID uid;
          if (!ParseEntityRef(&uid) || !CheckActionType(uid)) return false;
          a->entities.push_back(std::move(uid));
          if (At(Tok::kComma)) {
            Next();
          } else if (!At(Tok::kRBracket)) {
            return Unexpected();
          }
        }
        Next();
        return true;
      }
      EntityUID uid;
      if (!ParseEntityRef(&uid) || !CheckActionType(uid)) return false;
      a->op = ActionConstraint::Op::kIn;
      a->entities.push_back(std::move(uid));
      return true;
    }
    if (AtIdent("is")) return Fail("`is` cannot appear in the action scope");
    return true;
  }

  // A path component: an identifier that is not reserved.
  bool PathPart(std::string* out) {
    if (!At(Tok::kIdent)) return Unexpected();
    std::string_view id = Peek().text;
    if (IsReserved(id))
      return Fail(fmt::format("this identifier is reserved and cannot be used: {}", id));
    out->append(id);
    Next();
    return true;
  }

  bool ParsePath(std::string* out) {
    out->clear();
    if (!PathPart(out)) return false;
    // Looks one token further so that the separator in front of an entity id is left alone. In
    // `A::B::"x"` the loop takes `A::B` and stops at the second `::`, since a string follows it.
    while (At(Tok::kPathSep) && Peek(1).kind == Tok::kIdent) {
      Next();
      out->append("::");
      if (!PathPart(out)) return false;
    }
    return true;
  }

  // Type::"id" with a multi-part type.
  bool ParseEntityRef(EntityUID* uid) {
    // Gives a clearer message for a plain name, as in `principal == bob`. Reserved words are let
    // through because PathPart has its own message for them.
    if (At(Tok::kIdent) && !IsReserved(Peek().text) && Peek(1).kind != Tok::kPathSep) {
      return Fail(fmt::format("expected an entity uid, found name `{}`", Peek().text));
    }
    if (!ParsePath(&uid->type)) return false;
    if (!Expect(Tok::kPathSep)) return false;
    if (!At(Tok::kString)) return Unexpected();
    return String(Next().text, &uid->id);
  }

  bool String(std::string_view raw, std::string* out) {
    std::string why;
    if (!UnescapeString(raw, out, &why)) return Fail(why);
    return true;
  }

  // --- expressions ------------------------------------------------------

  ExprPtr Null(std::string message) {
    Fail(std::move(message));
    return nullptr;
  }
  ExprPtr NullUnexpected() {
    Unexpected();
    return nullptr;
  }

  ExprPtr ParseExpr(int depth) {
    if (depth > kMaxExprDepth) return Null("the policy's expressions nest too deeply");
    if (AtIdent("if")) {
      Next();
      auto e = Node(ExprKind::kIf);
      // Reads the condition, the `then` branch and the `else` branch, so `kids` holds them in that
      // order. Each keyword is expected after the part read in the same turn, and the empty entry
      // marks the last part, which has none.
      for (std::string_view kw : {"then", "else", ""}) {
        ExprPtr part = ParseExpr(depth + 1);
        if (!part) return nullptr;
        e->kids.push_back(std::move(part));
        if (kw.empty()) break;
        if (!AtIdent(kw)) return NullUnexpected();
        Next();
      }
      return e;
    }
    return ParseOr(depth);
  }

  // && and || chains become one node with all operands, evaluated in a loop.
  ExprPtr ParseOr(int depth) {
    ExprPtr first = ParseAnd(depth);
    if (!first || !At(Tok::kOrOr)) return first;
    auto e = Node(ExprKind::kOr);
    e->kids.push_back(std::move(first));
    while (At(Tok::kOrOr)) {
      Next();
      ExprPtr next = ParseAnd(depth);
      if (!next) return nullptr;
      e->kids.push_back(std::move(next));
    }
    return e;
  }

  ExprPtr ParseAnd(int depth) {
    ExprPtr first = ParseRelation(depth);
    if (!first || !At(Tok::kAndAnd)) return first;
    auto e = Node(ExprKind::kAnd);
    e->kids.push_back(std::move(first));
    while (At(Tok::kAndAnd)) {
      Next();
      ExprPtr next = ParseRelation(depth);
      if (!next) return nullptr;
      e->kids.push_back(std::move(next));
    }
    return e;
  }

  std::optional<ExprKind> RelOp() const {
    switch (Peek().kind) {
      case Tok::kEq:
        return ExprKind::kEq;
      case Tok::kNotEq:
        return ExprKind::kNotEq;
      case Tok::kLess:
        return ExprKind::kLess;
      case Tok::kLessEq:
        return ExprKind::kLessEq;
      case Tok::kGreater:
        return ExprKind::kGreater;
      case Tok::kGreaterEq:
        return ExprKind::kGreaterEq;
      default:
        break;
    }
    if (AtIdent("in")) return ExprKind::kIn;
    return std::nullopt;
  }
  // Includes `has`, `like` and `is`, which RelOp leaves out because their right-hand sides are not
  // ordinary operands.
  bool AtRelation() const {
    return RelOp().has_value() || AtIdent("has") || AtIdent("like") || AtIdent("is");
  }

  // Takes at most one relational operator. Whatever the form, the left operand ends up as the
  // first child.
  ExprPtr ParseRelation(int depth) {
    ExprPtr left = ParseAdd(depth);
    if (!left) return nullptr;
    ExprPtr e;
    if (auto op = RelOp()) {
      Next();
      ExprPtr right = ParseAdd(depth + 1);
      if (!right) return nullptr;
      e = Node(*op);
      e->kids.push_back(std::move(left));
      e->kids.push_back(std::move(right));
    } else if (AtIdent("has")) {
      Next();
      e = Node(ExprKind::kHas);
      // A quoted key stands for a single attribute and can't start a path. The identifier form
      // can: `has a.b.c` stores the path a, b, c.
      if (At(Tok::kString)) {
        std::string key;
        if (!String(Next().text, &key)) return nullptr;
        e->path.push_back(std::move(key));
        if (At(Tok::kDot)) return Null("invalid right-hand side of a `has` operation");
      } else {
        while (true) {
          std::string key;
          if (!PathPart(&key)) return nullptr;
          e->path.push_back(std::move(key));
          if (!At(Tok::kDot)) break;
          Next();
        }
        if (At(Tok::kLParen) || At(Tok::kLBracket)) {
          return Null("invalid right-hand side of a `has` operation");
        }
      }
      e->kids.push_back(std::move(left));
    } else if (AtIdent("like")) {
      Next();
      if (!At(Tok::kString)) {
        return Null("right-hand side of a `like` expression must be a pattern literal");
      }
      e = Node(ExprKind::kLike);
      std::string why;
      // Must use the pattern decoder: UnescapeString would refuse \* and treat a bare `*` as
      // ordinary text.
      if (!UnescapePattern(Next().text, &e->pattern, &why)) return Null(why);
      e->kids.push_back(std::move(left));
    } else if (AtIdent("is")) {
      Next();
      if (!At(Tok::kIdent)) {
        return Null("right-hand side of an `is` expression must be an entity type name");
      }
      e = Node(ExprKind::kIs);
      if (!ParsePath(&e->name)) return nullptr;
      e->kids.push_back(std::move(left));
      // The optional `in` operand becomes a second child, so the number of children tells `x is T`
      // from `x is T in y`.
      if (AtIdent("in")) {
        Next();
        ExprPtr in = ParseAdd(depth + 1);
        if (!in) return nullptr;
        e->kids.push_back(std::move(in));
      }
    } else {
      return left;
    }
    // Relations don't chain: `a == b == c` fails here, while `(a == b) == c` passes, because the
    // parentheses are consumed as one primary.
    if (AtRelation()) {
      return Null(
          "multiple relational operators (>, ==, in, etc.) must be used with parentheses to "
          "make ordering explicit");
    }
    return e;
  }

  ExprPtr ParseAdd(int depth) {
    ExprPtr left = ParseMul(depth);
    // The loop makes the operators left-associative: `a - b - c` becomes kSub(kSub(a, b), c).
    while (left && (At(Tok::kPlus) || At(Tok::kMinus))) {
      ExprKind kind = At(Tok::kPlus) ? ExprKind::kAdd : ExprKind::kSub;
      Next();
      // Each turn puts another level on top of `left` though the parser itself doesn't recurse, so
      // a long chain has to count toward the limit too. `depth` is a local copy, so the caller's
      // count is untouched.
      if (++depth > kMaxExprDepth) return Null("the policy's expressions nest too deeply");
      ExprPtr right = ParseMul(depth);
      if (!right) return nullptr;
      auto e = Node(kind);
      e->kids.push_back(std::move(left));
      e->kids.push_back(std::move(right));
      left = std::move(e);
    }
    return left;
  }

  ExprPtr ParseMul(int depth) {
    ExprPtr left = ParseUnary(depth);
    while (left && (At(Tok::kStar) || At(Tok::kSlash) || At(Tok::kPercent))) {
      // Division and remainder have tokens of their own, which is what allows these specific
      // messages.
      if (At(Tok::kSlash)) return Null("division is not supported");
      if (At(Tok::kPercent)) return Null("remainder/modulo is not supported");
      Next();
      if (++depth > kMaxExprDepth) return Null("the policy's expressions nest too deeply");
      ExprPtr right = ParseUnary(depth);
      if (!right) return nullptr;
      auto e = Node(ExprKind::kMul);
      e->kids.push_back(std::move(left));
      e->kids.push_back(std::move(right));
      left = std::move(e);
    }
    return left;
  }

  ExprPtr ParseUnary(int depth) {
    // A run of one kind of prefix operator, at most four long.
    std::vector<Tok> ops;
    if (At(Tok::kBang) || At(Tok::kMinus)) {
      Tok kind = Peek().kind;
      while (At(kind)) ops.push_back(Next().kind);
      // The run is read to its end before it is measured, so four signs pass and five fail. Mixing
      // the kinds, as in `!-a`, is refused next.
      if (ops.size() > 4) return Null(fmt::format("too many occurrences of {}", TokName(kind)));
      if (At(kind == Tok::kBang ? Tok::kMinus : Tok::kBang)) return NullUnexpected();
    }
    ExprPtr e;
    // A minus right before an integer literal is part of the literal, so that
    // the most negative Long can be written.
    if (!ops.empty() && ops.back() == Tok::kMinus && At(Tok::kInt) && Peek(1).kind != Tok::kDot &&
        Peek(1).kind != Tok::kLBracket) {
      std::string_view digits = Peek().text;
      std::uint64_t mag;
      if (!IntMagnitude(&mag)) return nullptr;
      // Allows one more than the positive limit: 9223372036854775808 is valid here but not without
      // the minus.
      if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return IntTooLarge(digits);
      ops.pop_back();
      e = Node(ExprKind::kLiteral);
      // Subtracts in unsigned arithmetic, where wrapping is defined. A magnitude of 5 gives 2^64 -
      // 5, which converts to -5, and 2^63 gives the lowest value, which negating a signed number
      // couldn't reach.
      e->value = Value(static_cast<std::int64_t>(0 - mag));
    } else {
      // The operators wrapped around the operand below add levels, so they are counted in advance.
      e = ParseMember(depth + static_cast<int>(ops.size()));
      if (!e) return nullptr;
    }
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      auto u = Node(*it == Tok::kBang ? ExprKind::kNot : ExprKind::kNeg);
      u->kids.push_back(std::move(e));
      e = std::move(u);
    }
    return e;
  }

  // Consumes the token only on success, so an error still points at the number. It fails above
  // 2^64 - 1; the tighter signed limits are the caller's task because they depend on the sign.
  bool IntMagnitude(std::uint64_t* out) {
    std::string_view digits = Peek().text;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      IntTooLarge(digits);
      return false;
    }
    Next();
    return true;
  }
  ExprPtr IntTooLarge(std::string_view digits) {
    return Null(fmt::format("integer literal `{}` is too large", digits));
  }

  ExprPtr ParseMember(int depth) {
    ExprPtr e = ParsePrimary(depth);
    while (e) {
      if (At(Tok::kDot)) {
        Next();
        if (!At(Tok::kIdent)) return NullUnexpected();
        std::string_view name = Peek().text;
        // An opening parenthesis after the name decides between a method call and an attribute.
        // The name is consumed here and the parenthesis by ParseArgs.
        if (Peek(1).kind == Tok::kLParen) {
          Next();
          e = ParseMethod(std::move(e), name, depth);
          continue;
        }
        auto g = Node(ExprKind::kGetAttr);
        if (!PathPart(&g->name)) return nullptr;
        g->kids.push_back(std::move(e));
        // The node so far becomes the child of the new one, so `a.b.c` nests as c of (b of a).
        e = std::move(g);
      } else if (At(Tok::kLBracket)) {
        Next();
        // Brackets take a string literal and no other expression. They give the same node as the
        // dot form, but can name attributes that aren't valid identifiers.
        if (!At(Tok::kString)) return Null(fmt::format("invalid string literal: {}", Peek().text));
        auto g = Node(ExprKind::kGetAttr);
        if (!String(Next().text, &g->name)) return nullptr;
        if (!Expect(Tok::kRBracket)) return nullptr;
        g->kids.push_back(std::move(e));
        e = std::move(g);
      } else {
        break;
      }
      if (++depth > kMaxExprDepth) return Null("the policy's expressions nest too deeply");
    }
    return e;
  }

  // Appends to `args` and consumes both parentheses. An empty list and a trailing comma are
  // accepted.
  bool ParseArgs(std::vector<ExprPtr>* args, int depth) {
    if (!Expect(Tok::kLParen)) return false;
    while (!At(Tok::kRParen)) {
      ExprPtr a = ParseExpr(depth + 1);
      if (!a) return false;
      args->push_back(std::move(a));
      if (At(Tok::kComma)) {
        Next();
      } else if (!At(Tok::kRParen)) {
        return Unexpected();
      }
    }
    Next();
    return true;
  }

  ExprPtr ParseMethod(ExprPtr receiver, std::string_view name, int depth) {
    const MethodInfo* m = FindMethod(name);
    if (!m) {
      if (IsFunction(name)) return Null(fmt::format("`{}` is a function, not a method", name));
      return Null(fmt::format("`{}` is not a valid method", name));
    }
    auto e = Node(m->kind);
    e->name = std::string(name);
    // The receiver goes first and the arguments follow, so a method's own arguments start at the
    // second child.
    e->kids.push_back(std::move(receiver));
    std::vector<ExprPtr> args;
    if (!ParseArgs(&args, depth)) return nullptr;
    // Counts the arguments without the receiver: `s.contains()` is reported as needing 1 and
    // getting 0. A negative count in the table skips the test.
    if (m->args >= 0 && static_cast<int>(args.size()) != m->args) {
      return Null(fmt::format("call to `{}` requires exactly {} argument{}, but got {}", name,
                              m->args, m->args == 1 ? "" : "s", args.size()));
    }
    for (ExprPtr& a : args) e->kids.push_back(std::move(a));
    return e;
  }

  ExprPtr ParsePrimary(int depth) {
    if (depth > kMaxExprDepth) return Null("the policy's expressions nest too deeply");
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::kInt: {
        std::string_view digits = t.text;
        std::uint64_t mag;
        if (!IntMagnitude(&mag)) return nullptr;
        // The literal has no sign here, so the limit is the largest signed value. ParseUnary
        // handles the one larger magnitude that a minus allows.
        if (mag > static_cast<std::uint64_t>(INT64_MAX)) return IntTooLarge(digits);
        auto e = Node(ExprKind::kLiteral);
        e->value = Value(static_cast<std::int64_t>(mag));
        return e;
      }
      case Tok::kString: {
        auto e = Node(ExprKind::kLiteral);
        std::string s;
        if (!String(Next().text, &s)) return nullptr;
        e->value = Value(std::move(s));
        return e;
      }
      // Parentheses leave no node behind; they show just in the tree's shape, so `(a || b) || c`
      // stays a kOr inside another kOr.
      case Tok::kLParen: {
        Next();
        ExprPtr e = ParseExpr(depth + 1);
        if (!e || !Expect(Tok::kRParen)) return nullptr;
        return e;
      }
      case Tok::kLBracket: {
        Next();
        auto e = Node(ExprKind::kSet);
        while (!At(Tok::kRBracket)) {
          ExprPtr item = ParseExpr(depth + 1);
          if (!item) return nullptr;
          e->kids.push_back(std::move(item));
          if (At(Tok::kComma)) {
            Next();
          } else if (!At(Tok::kRBracket)) {
            return NullUnexpected();
          }
        }
        Next();
        return e;
      }
      case Tok::kLBrace:
        return ParseRecord(depth);
      case Tok::kQuestion:
        TemplateSlot();
        return nullptr;
      case Tok::kIdent:
        return ParseName(depth);
      default:
        return NullUnexpected();
    }
  }

  // Expects the current token to be the opening brace. `keys` and `kids` grow together, so the
  // value of a key has the same index.
  ExprPtr ParseRecord(int depth) {
    Next();
    auto e = Node(ExprKind::kRecord);
    std::set<std::string, std::less<>> seen;
    while (!At(Tok::kRBrace)) {
      std::string key;
      if (At(Tok::kString)) {
        if (!String(Next().text, &key)) return nullptr;
      } else if (At(Tok::kIdent)) {
        if (!PathPart(&key)) return nullptr;
      } else {
        return NullUnexpected();
      }
      // Compares decoded keys, so `{a: 1, "a": 2}` is a duplicate. The set takes a copy because
      // the key is moved into the node later.
      if (!seen.insert(key).second) {
        return Null(fmt::format("duplicate key `{}` in record literal", key));
      }
      if (!Expect(Tok::kColon)) return nullptr;
      ExprPtr v = ParseExpr(depth + 1);
      if (!v) return nullptr;
      e->keys.push_back(std::move(key));
      e->kids.push_back(std::move(v));
      if (At(Tok::kComma)) {
        Next();
      } else if (!At(Tok::kRBrace)) {
        return NullUnexpected();
      }
    }
    Next();
    return e;
  }

  // A literal, variable, entity reference or function call starting with a name.
  ExprPtr ParseName(int depth) {
    std::string_view first = Peek().text;
    // Has to come before the reserved-word tests below, since both words are in that list.
    if (first == "true" || first == "false") {
      Next();
      auto e = Node(ExprKind::kLiteral);
      e->value = Value(first == "true");
      return e;
    }
    // The token after the name picks the form: `::` means an entity reference or an invalid
    // qualified name, and `(` means a function call. Variables are tried after these.
    if (Peek(1).kind == Tok::kPathSep) {
      std::string path;
      if (!ParsePath(&path)) return nullptr;
      // ParsePath leaves a `::` behind when no identifier follows it, so what comes next has to be
      // the quoted id.
      if (At(Tok::kPathSep)) {
        Next();
        if (!At(Tok::kString)) return NullUnexpected();
        auto e = Node(ExprKind::kLiteral);
        EntityUID uid{std::move(path), {}};
        if (!String(Next().text, &uid.id)) return nullptr;
        e->value = Value(std::move(uid));
        return e;
      }
      if (At(Tok::kLParen)) return Null(fmt::format("`{}` is not a valid function", path));
      return Null(fmt::format("invalid name: {}", path));
    }
    if (Peek(1).kind == Tok::kLParen) {
      if (IsReserved(first)) return NullUnexpected();
      std::string name(first);
      Next();
      if (!IsFunction(name)) {
        // Tells a method called without a receiver, as in `contains(x)`, from a name that is
        // unknown altogether.
        if (FindMethod(name)) return Null(fmt::format("`{}` is a method, not a function", name));
        return Null(fmt::format("`{}` is not a valid function", name));
      }
      auto e = Node(ExprKind::kExtCall);
      e->name = std::move(name);
      // The arguments go straight into `kids`; unlike a method call, there is no receiver in front
      // of them.
      if (!ParseArgs(&e->kids, depth)) return nullptr;
      return e;
    }
    static constexpr std::array<std::pair<std::string_view, Var>, 4> kVars = {{
        {"principal", Var::kPrincipal},
        {"action", Var::kAction},
        {"resource", Var::kResource},
        {"context", Var::kContext},
    }};
    for (const auto& [name, var] : kVars) {
      if (first == name) {
        Next();
        auto e = Node(ExprKind::kVar);
        e->var = var;
        return e;
      }
    }
    // A misplaced keyword such as `then` is reported as an unexpected token, and another unknown
    // name as an invalid variable.
    if (IsReserved(first)) return NullUnexpected();
    return Null(fmt::format("invalid variable: {}", first));
  }

  std::vector<Token> toks_;
  // Stays below the size of `toks_`, so the current token exists at every point of the parse.
  std::size_t pos_ = 0;
  // Empty until the first failure, and not overwritten after it.
  std::string error_;
};

}  // namespace

// The tokens are views into `text`, which must stay valid during the call. Lexer and parser errors
// come back the same way, as a plain message.
std::expected<PolicyAst, std::string> ParsePolicyText(std::string_view text) {
  std::vector<Token> tokens;
  std::string why;
  if (!Lex(text, &tokens, &why)) return std::unexpected(std::move(why));
  return Parser(std::move(tokens)).Run();
}

}  // namespace brenvix::cedar
