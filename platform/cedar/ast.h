// The parsed form of a Cedar policy: its scope and a tree of expressions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cedar/value.h"

namespace brenvix::cedar {

enum class Var : std::uint8_t { kPrincipal, kAction, kResource, kContext };

// One element of a `like` pattern.
struct PatternPart {
  bool wildcard = false;
  std::string literal;  // when not a wildcard
};

enum class ExprKind : std::uint8_t {
  kLiteral,    // value
  kVar,        // var
  kIf,         // kids: condition, then, else
  kAnd,        // kids: left, right
  kOr,         // kids: left, right
  kNot,        // kids: operand
  kNeg,        // kids: operand
  kEq,         // kids: left, right
  kNotEq,      //
  kLess,       //
  kLessEq,     //
  kGreater,    //
  kGreaterEq,  //
  kIn,         // kids: left, right
  kAdd,        //
  kSub,        //
  kMul,        //
  kHas,        // kids: operand; path: attribute names, tested in turn
  kLike,       // kids: operand; pattern
  kIs,         // kids: operand [, in-operand]; name: entity type
  kGetAttr,    // kids: operand; name: attribute
  kContains,   // kids: receiver, argument
  kContainsAll,
  kContainsAny,
  kIsEmpty,  // kids: receiver
  kHasTag,   // kids: receiver, tag
  kGetTag,   //
  kExtCall,  // kids: arguments (a method's receiver first); name: function
  kSet,      // kids: elements
  kRecord,   // kids: values; keys: names, in the same order
};

struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  Var var = Var::kPrincipal;
  Value value;
  std::string name;
  std::vector<std::string> path;
  std::vector<PatternPart> pattern;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Expr>> kids;
};

// One scope constraint on principal or resource.
struct ScopeConstraint {
  enum class Op : std::uint8_t { kAny, kEq, kIn, kIs, kIsIn };
  Op op = Op::kAny;
  EntityUID entity;  // kEq, kIn, kIsIn
  std::string type;  // kIs, kIsIn
};

struct ActionConstraint {
  enum class Op : std::uint8_t { kAny, kEq, kIn, kInList };
  Op op = Op::kAny;
  std::vector<EntityUID> entities;  // one for kEq and kIn
};

enum class Effect : std::uint8_t { kPermit, kForbid };

struct Condition {
  bool when = true;  // false: unless
  std::unique_ptr<Expr> body;
};

struct PolicyAst {
  std::vector<std::pair<std::string, std::string>> annotations;
  Effect effect = Effect::kPermit;
  ScopeConstraint principal;
  ActionConstraint action;
  ScopeConstraint resource;
  std::vector<Condition> conditions;
};

}  // namespace brenvix::cedar
