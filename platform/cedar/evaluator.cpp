/*
 * Decides whether a policy applies to a request by walking its expression tree recursively.
 * EvaluatePolicy checks the scope first and builds an Evaluator only when it matches, then runs
 * each condition through Bool until one fails. Eval dispatches on the node kind, handling simple
 * kinds in place and passing the rest to helpers, which call Eval again for their operands.
 * Failures travel as the error string of std::expected, and a helper returns the first one it
 * meets unchanged. The evaluator keeps only the request and the entity store, so evaluating one
 * condition leaves nothing behind for the next.
 */
#include "platform/cedar/evaluator.h"

#include <fmt/format.h>

#include "platform/cedar/datetime.h"
#include "platform/cedar/extensions.h"

namespace brenvix::cedar {
namespace {

using Result = std::expected<Value, std::string>;

// Returns std::unexpected itself, so the same call can be returned from functions whose success
// type is Value or bool.
std::unexpected<std::string> TypeError(std::string_view want, const Value& got) {
  return std::unexpected(
      fmt::format("type error: expected {}, got {}", want, TypeName(got.type())));
}

// Matches `text` against a pattern of literals and wildcards.
bool Like(std::string_view text, const std::vector<PatternPart>& pattern) {
  // The literal ends are cut off before the middle is searched, so they can't share characters.
  // For `a*a` against "a", the prefix takes the only character and the suffix test then fails on
  // empty text. An empty pattern matches only empty text.
  std::size_t n = pattern.size();
  if (n == 0) return text.empty();
  std::size_t first = 0, last = n;
  // A leading literal must be a prefix, a trailing one a suffix.
  if (!pattern[0].wildcard) {
    if (!text.starts_with(pattern[0].literal)) return false;
    text.remove_prefix(pattern[0].literal.size());
    first = 1;
    // With a single literal and no wildcard this is plain equality, so nothing may be left over.
    if (n == 1) return text.empty();
  }
  if (!pattern[n - 1].wildcard) {
    const std::string& lit = pattern[n - 1].literal;
    if (!text.ends_with(lit)) return false;
    text.remove_suffix(lit.size());
    last = n - 1;
  }
  // Between wildcards, take each literal at its earliest position.
  for (std::size_t k = first; k < last; ++k) {
    if (pattern[k].wildcard) continue;
    // Taking the earliest hit leaves the most text for later literals, so no backtracking is
    // needed. For `a*b*d` against "abcbd", the ends leave "bcb", the literal "b" is found at 0,
    // and "cb" remains.
    std::size_t at = text.find(pattern[k].literal);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + pattern[k].literal.size());
  }
  // Whatever text remains is left to a wildcard, which relies on wildcards separating the literals
  // of a longer pattern.
  return true;
}

class Evaluator {
 public:
  Evaluator(RequestView request, const Entities& entities)
      : request_(request), entities_(entities) {}

  // Evaluates an expression that has to be a boolean. There is no truthiness: a long or a string
  // here is a type error, not true or false.
  std::expected<bool, std::string> Bool(const Expr& e) {
    Result v = Eval(e);
    if (!v) return std::unexpected(std::move(v.error()));
    if (const bool* b = v->AsBool()) return *b;
    return TypeError("bool", *v);
  }

  Result Eval(const Expr& e) {
    switch (e.kind) {
      case ExprKind::kLiteral:
        return e.value;
      case ExprKind::kVar:
        return VarValue(e.var);
      // Only the chosen branch is evaluated, so an error in the other one never surfaces.
      case ExprKind::kIf: {
        auto c = Bool(*e.kids[0]);
        if (!c) return std::unexpected(std::move(c.error()));
        return Eval(*e.kids[*c ? 1 : 2]);
      }
      case ExprKind::kAnd:
      case ExprKind::kOr: {
        // Both operators share one loop: `||` stops at the first true, `&&` at the first false.
        // Kids after the stopping one are not evaluated, so their errors and types go unnoticed,
        // while an error before it ends the whole expression.
        bool stop_on = e.kind == ExprKind::kOr;
        for (const auto& kid : e.kids) {
          auto b = Bool(*kid);
          if (!b) return std::unexpected(std::move(b.error()));
          if (*b == stop_on) return Value(stop_on);
        }
        // No kid stopped the loop, so `&&` gives true and `||` gives false; the same holds for an
        // empty list of kids.
        return Value(!stop_on);
      }
      case ExprKind::kNot: {
        auto b = Bool(*e.kids[0]);
        if (!b) return std::unexpected(std::move(b.error()));
        return Value(!*b);
      }
      case ExprKind::kNeg: {
        Result v = Eval(*e.kids[0]);
        if (!v) return v;
        const std::int64_t* i = v->AsLong();
        if (!i) return TypeError("long", *v);
        // The most negative long has no positive counterpart, and negating it in C++ would be
        // undefined behavior, so it is caught before the minus below.
        if (*i == INT64_MIN) {
          return std::unexpected(
              fmt::format("integer overflow while attempting to negate the value `{}`", *i));
        }
        return Value(-*i);
      }
      case ExprKind::kEq:
      case ExprKind::kNotEq: {
        // Each side needs its own scratch, because both pointers must stay valid until the
        // comparison. Operand types are not checked here; the pair goes straight to Value's
        // equality.
        Value sa, sb;
        auto a = Ref(*e.kids[0], sa);
        if (!a) return std::unexpected(std::move(a.error()));
        auto b = Ref(*e.kids[1], sb);
        if (!b) return std::unexpected(std::move(b.error()));
        return Value((**a == **b) == (e.kind == ExprKind::kEq));
      }
      case ExprKind::kLess:
      case ExprKind::kLessEq:
      case ExprKind::kGreater:
      case ExprKind::kGreaterEq:
        return Compare(e);
      case ExprKind::kAdd:
      case ExprKind::kSub:
      case ExprKind::kMul:
        return Arith(e);
      case ExprKind::kIn:
        return In(e);
      case ExprKind::kHas:
        return Has(e);
      case ExprKind::kLike: {
        Value scratch;
        auto v = Ref(*e.kids[0], scratch);
        if (!v) return std::unexpected(std::move(v.error()));
        const std::string* s = (*v)->AsString();
        if (!s) return TypeError("string", **v);
        return Value(Like(*s, e.pattern));
      }
      // Covers `is` alone (one kid) and `is ... in` (two kids). A type mismatch answers false
      // before the target is evaluated, so an error in the target shows only when the type
      // matches.
      case ExprKind::kIs: {
        Result v = Eval(*e.kids[0]);
        if (!v) return v;
        const EntityUID* uid = v->AsEntity();
        if (!uid) return TypeError("entity", *v);
        if (uid->type != e.name) return Value(false);
        if (e.kids.size() == 1) return Value(true);
        return InTarget(*uid, *e.kids[1]);
      }
      case ExprKind::kGetAttr:
        return GetAttr(e);
      case ExprKind::kContains:
      case ExprKind::kContainsAll:
      case ExprKind::kContainsAny:
      case ExprKind::kIsEmpty:
        return SetMethod(e);
      case ExprKind::kHasTag:
      case ExprKind::kGetTag:
        return Tag(e);
      case ExprKind::kExtCall:
        return ExtCall(e);
      case ExprKind::kSet: {
        std::vector<Value> items;
        items.reserve(e.kids.size());
        for (const auto& kid : e.kids) {
          Result v = Eval(*kid);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return MakeSet(std::move(items));
      }
      case ExprKind::kRecord: {
        // keys and kids run in parallel: keys[k] names the value computed from kids[k].
        Attributes fields;
        for (std::size_t k = 0; k < e.kids.size(); ++k) {
          Result v = Eval(*e.kids[k]);
          if (!v) return v;
          fields.emplace(e.keys[k], std::move(*v));
        }
        return MakeRecord(std::move(fields));
      }
    }
    // Reached only if the kind matches no case above. A new ExprKind without a case therefore
    // gives an error at run time.
    return std::unexpected("unknown expression");
  }

 private:
  // Evaluates `e`, borrowing values that already exist (literals and the
  // attributes of the request's entities) instead of copying them.
  std::expected<const Value*, std::string> Ref(const Expr& e, Value& scratch) {
    if (e.kind == ExprKind::kLiteral) return &e.value;
    if (e.kind == ExprKind::kGetAttr) {
      // The shortcut covers only an attribute taken directly from principal, action or resource.
      // If the entity or attribute is missing, control falls through to Eval, which fails the same
      // lookup and builds the error message.
      if (const EntityUID* uid = VarEntity(*e.kids[0])) {
        if (const Entity* ent = entities_.Find(*uid)) {
          auto it = ent->attrs.find(e.name);
          if (it != ent->attrs.end()) return &it->second;
        }
      }
    }
    Result v = Eval(e);
    if (!v) return std::unexpected(std::move(v.error()));
    scratch = std::move(*v);
    return &scratch;
  }

  // The context case leaves the switch so that the function returns on every path, building a
  // record from the context's fields.
  Value VarValue(Var v) const {
    switch (v) {
      case Var::kPrincipal:
        return Value(request_.principal);
      case Var::kAction:
        return Value(request_.action);
      case Var::kResource:
        return Value(request_.resource);
      case Var::kContext:
        break;
    }
    return MakeRecord(request_.context);
  }

  // The entity uid a variable names, without building a value.
  const EntityUID* VarEntity(const Expr& e) const {
    if (e.kind != ExprKind::kVar) return nullptr;
    switch (e.var) {
      case Var::kPrincipal:
        return &request_.principal;
      case Var::kAction:
        return &request_.action;
      case Var::kResource:
        return &request_.resource;
      case Var::kContext:
        break;
    }
    return nullptr;
  }

  // The left operand picks the type and the right one must match it, so a datetime can't be
  // compared with a duration. All three types reduce to a 64-bit integer, which lets one switch at
  // the end serve them. Both operands are evaluated before either type is checked.
  Result Compare(const Expr& e) {
    Result a = Eval(*e.kids[0]);
    if (!a) return a;
    Result b = Eval(*e.kids[1]);
    if (!b) return b;
    std::int64_t x, y;
    if (const std::int64_t* l = a->AsLong()) {
      x = *l;
      const std::int64_t* r = b->AsLong();
      if (!r) return TypeError("long", *b);
      y = *r;
    } else if (const DatetimeValue* l = a->AsDatetime()) {
      x = l->ms;
      const DatetimeValue* r = b->AsDatetime();
      if (!r) return TypeError("datetime", *b);
      y = r->ms;
    } else if (const DurationValue* l = a->AsDuration()) {
      x = l->ms;
      const DurationValue* r = b->AsDuration();
      if (!r) return TypeError("duration", *b);
      y = r->ms;
    } else {
      return TypeError("long, datetime or duration", *a);
    }
    switch (e.kind) {
      case ExprKind::kLess:
        return Value(x < y);
      case ExprKind::kLessEq:
        return Value(x <= y);
      case ExprKind::kGreater:
        return Value(x > y);
      // Eval sends only the four ordering kinds here, so the default is greater-or-equal.
      default:
        return Value(x >= y);
    }
  }

  // Both operands are evaluated before their types are checked, so an error inside the right
  // operand is reported ahead of a wrong type on the left.
  Result Arith(const Expr& e) {
    Result a = Eval(*e.kids[0]);
    if (!a) return a;
    Result b = Eval(*e.kids[1]);
    if (!b) return b;
    const std::int64_t* x = a->AsLong();
    if (!x) return TypeError("long", *a);
    const std::int64_t* y = b->AsLong();
    if (!y) return TypeError("long", *b);
    std::int64_t r;
    bool overflow;
    std::string_view verb;
    switch (e.kind) {
      case ExprKind::kAdd:
        // The builtins report whether the exact result fits in 64 bits and avoid the undefined
        // behavior of signed overflow. INT64_MAX + 1 sets `overflow` and becomes an error instead
        // of wrapping to a negative number.
        overflow = __builtin_add_overflow(*x, *y, &r);
        verb = "add";
        break;
      case ExprKind::kSub:
        overflow = __builtin_sub_overflow(*x, *y, &r);
        verb = "subtract";
        break;
      default:
        overflow = __builtin_mul_overflow(*x, *y, &r);
        verb = "multiply";
        break;
    }
    if (overflow) {
      return std::unexpected(fmt::format(
          "integer overflow while attempting to {} the values `{}` and `{}`", verb, *x, *y));
    }
    return Value(r);
  }

  // An entity is in itself. The equality test settles that without asking the store, so it also
  // holds for a uid the store doesn't contain.
  bool EntityIn(const EntityUID& uid, const EntityUID& target) const {
    return uid == target || entities_.HasAncestor(uid, target);
  }

  // `uid in <expr>` once the left side is known.
  Result InTarget(const EntityUID& uid, const Expr& target_expr) {
    Result t = Eval(target_expr);
    if (!t) return t;
    if (const EntityUID* target = t->AsEntity()) return Value(EntityIn(uid, *target));
    const Set* set = t->AsSet();
    if (!set) return TypeError("set or entity", *t);
    // Every element is checked before any membership test, so the outcome doesn't depend on the
    // set's order. A set holding a matching entity and a long gives a type error, never true. An
    // empty set passes this loop and yields false.
    for (const Value& item : set->items) {
      if (!item.AsEntity()) return TypeError("entity", item);
    }
    for (const Value& item : set->items) {
      if (EntityIn(uid, *item.AsEntity())) return Value(true);
    }
    return Value(false);
  }

  Result In(const Expr& e) {
    // A variable's uid is used in place, without wrapping it in a Value first.
    if (const EntityUID* uid = VarEntity(*e.kids[0])) return InTarget(*uid, *e.kids[1]);
    Result a = Eval(*e.kids[0]);
    if (!a) return a;
    const EntityUID* uid = a->AsEntity();
    // The left type is checked before the target is evaluated, so a wrong left side hides an error
    // on the right.
    if (!uid) return TypeError("entity", *a);
    return InTarget(*uid, *e.kids[1]);
  }

  // The attributes of an entity or the fields of a record; nullptr with
  // `missing_entity` set for an entity that is not in the store.
  std::expected<const Attributes*, std::string> Fields(const Value& v, bool* missing_entity) {
    *missing_entity = false;
    if (const Record* r = v.AsRecord()) return &r->fields;
    if (const EntityUID* uid = v.AsEntity()) {
      const Entity* ent = entities_.Find(*uid);
      if (!ent) {
        *missing_entity = true;
        return nullptr;
      }
      return &ent->attrs;
    }
    return std::unexpected(
        fmt::format("type error: expected record or entity, got {}", TypeName(v.type())));
  }

  // Walks a dotted path one key at a time, starting from the value of kids[0]. A missing entity or
  // key at any step gives false, but stepping into something that is neither record nor entity is
  // an error. For {a: 1}, `has b` is false, while `has a.b` finds the long 1 after the first step
  // and fails.
  Result Has(const Expr& e) {
    Result cur = Eval(*e.kids[0]);
    if (!cur) return cur;
    for (const std::string& key : e.path) {
      bool missing_entity;
      auto fields = Fields(*cur, &missing_entity);
      if (!fields) return std::unexpected(std::move(fields.error()));
      if (missing_entity) return Value(false);
      auto it = (*fields)->find(key);
      if (it == (*fields)->end()) return Value(false);
      // `it` may point into the record held by `cur`, so the value is copied out before `cur` is
      // overwritten. Assigning directly could destroy the source during the assignment.
      Value next = it->second;
      cur = std::move(next);
    }
    return Value(true);
  }

  // Unlike Has, a missing entity or attribute is an error here, so a policy has to guard optional
  // attributes with `has` first.
  Result GetAttr(const Expr& e) {
    const Expr& target = *e.kids[0];
    if (const EntityUID* uid = VarEntity(target)) return EntityAttr(*uid, e.name);
    Result v = Eval(target);
    if (!v) return v;
    if (const EntityUID* uid = v->AsEntity()) return EntityAttr(*uid, e.name);
    if (const Record* r = v->AsRecord()) {
      auto it = r->fields.find(e.name);
      if (it == r->fields.end()) {
        return std::unexpected(fmt::format("record does not have the attribute `{}`", e.name));
      }
      return it->second;
    }
    return std::unexpected(
        fmt::format("type error: expected record or entity, got {}", TypeName(v->type())));
  }

  // An absent entity and an absent attribute get separate messages, so the caller can tell which
  // one was missing.
  Result EntityAttr(const EntityUID& uid, const std::string& name) {
    const Entity* ent = entities_.Find(uid);
    if (!ent) return std::unexpected(fmt::format("entity `{}` does not exist", ToString(uid)));
    auto it = ent->attrs.find(name);
    if (it == ent->attrs.end()) {
      return std::unexpected(
          fmt::format("`{}` does not have the attribute `{}`", ToString(uid), name));
    }
    return it->second;
  }

  Result SetMethod(const Expr& e) {
    Result recv = Eval(*e.kids[0]);
    if (!recv) return recv;
    const Set* set = recv->AsSet();
    if (!set) return TypeError("set", *recv);
    // isEmpty takes no argument, so it must return before kids[1] is read.
    if (e.kind == ExprKind::kIsEmpty) return Value(set->items.empty());
    Result arg = Eval(*e.kids[1]);
    if (!arg) return arg;
    // contains accepts an argument of any type as the element sought; the two methods below need
    // another set.
    if (e.kind == ExprKind::kContains) return Value(set->Contains(*arg));
    const Set* other = arg->AsSet();
    if (!other) return TypeError("set", *arg);
    if (e.kind == ExprKind::kContainsAll) return Value(set->ContainsAll(*other));
    return Value(set->ContainsAny(*other));
  }

  // The tag name is an expression, unlike an attribute name, so it is evaluated and must come out
  // as a string.
  Result Tag(const Expr& e) {
    Result recv = Eval(*e.kids[0]);
    if (!recv) return recv;
    const EntityUID* uid = recv->AsEntity();
    if (!uid) return TypeError("entity", *recv);
    Result key = Eval(*e.kids[1]);
    if (!key) return key;
    const std::string* k = key->AsString();
    if (!k) return TypeError("string", *key);
    const Entity* ent = entities_.Find(*uid);
    // For an entity that isn't in the store, hasTag is false whereas getTag below is an error.
    if (e.kind == ExprKind::kHasTag) return Value(ent && ent->tags.contains(*k));
    if (!ent) return std::unexpected(fmt::format("entity `{}` does not exist", ToString(*uid)));
    auto it = ent->tags.find(*k);
    if (it == ent->tags.end()) {
      return std::unexpected(fmt::format("`{}` does not have the tag `{}`", ToString(*uid), *k));
    }
    return it->second;
  }

  // Runs function-style and method-style calls alike; for a method, args[0] is the receiver and
  // counts towards the arity. Arguments are evaluated before the name is looked at, so their
  // errors come ahead of a wrong argument count. Names are then matched in groups that share an
  // argument type, and the order of the groups matters.
  Result ExtCall(const Expr& e) {
    std::vector<Value> args;
    args.reserve(e.kids.size());
    for (const auto& kid : e.kids) {
      Result v = Eval(*kid);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    const std::string& f = e.name;
    // Returns a message when the count is wrong and nullopt when it is right. Each group must call
    // this before indexing args.
    auto arity = [&](std::size_t want) -> std::optional<std::string> {
      if (args.size() == want) return std::nullopt;
      return fmt::format(
          "wrong number of arguments provided to extension function `{}`: expected {}, got {}", f,
          want, args.size());
    };
    if (f == "ip" || f == "decimal" || f == "datetime" || f == "duration") {
      if (auto bad = arity(1)) return std::unexpected(*bad);
      const std::string* s = args[0].AsString();
      if (!s) return TypeError("string", args[0]);
      std::string why;
      if (f == "ip") {
        auto ip = ParseIpAddr(*s, &why);
        if (!ip)
          return std::unexpected("error while evaluating `ipaddr` extension function: " + why);
        return Value(*ip);
      }
      if (f == "datetime") {
        auto t = ParseDatetime(*s, &why);
        if (!t) {
          return std::unexpected("error while evaluating `datetime` extension function: " + why);
        }
        return Value(*t);
      }
      if (f == "duration") {
        auto d = ParseDuration(*s, &why);
        if (!d) {
          return std::unexpected("error while evaluating `duration` extension function: " + why);
        }
        return Value(*d);
      }
      auto d = ParseDecimal(*s, &why);
      if (!d) return std::unexpected("error while evaluating `decimal` extension function: " + why);
      return Value(*d);
    }
    // toDate and toTime have to be caught here, because the later test for names starting with
    // "to" would take them for duration conversions.
    if (f == "offset" || f == "durationSince" || f == "toDate" || f == "toTime") {
      if (auto bad = arity(f == "offset" || f == "durationSince" ? 2 : 1)) {
        return std::unexpected(*bad);
      }
      const DatetimeValue* t = args[0].AsDatetime();
      if (!t) return TypeError("datetime", args[0]);
      auto overflow = [&] {
        return std::unexpected(fmt::format("overflow while evaluating `{}`", f));
      };
      // toTime has no overflow case, unlike the other three functions of this group.
      if (f == "toTime") return Value(ToTime(*t));
      if (f == "toDate") {
        auto r = ToDate(*t);
        if (!r) return overflow();
        return Value(*r);
      }
      if (f == "offset") {
        const DurationValue* d = args[1].AsDuration();
        if (!d) return TypeError("duration", args[1]);
        auto r = Offset(*t, *d);
        if (!r) return overflow();
        return Value(*r);
      }
      const DatetimeValue* since = args[1].AsDatetime();
      if (!since) return TypeError("datetime", args[1]);
      auto r = DurationSince(*t, *since);
      if (!r) return overflow();
      return Value(*r);
    }
    if (f.starts_with("to")) {
      if (auto bad = arity(1)) return std::unexpected(*bad);
      const DurationValue* d = args[0].AsDuration();
      if (!d) return TypeError("duration", args[0]);
      // Milliseconds per unit; a name not listed gets 86,400,000, the length of a day. Integer
      // division drops the remainder towards zero, so toMinutes of 90,000 ms is 1 and toSeconds of
      // -1,500 ms is -1.
      std::int64_t unit = f == "toMilliseconds" ? 1
                          : f == "toSeconds"    ? 1000
                          : f == "toMinutes"    ? 60'000
                          : f == "toHours"      ? 3'600'000
                                                : 86'400'000;
      return Value(d->ms / unit);
    }
    if (f == "lessThan" || f == "lessThanOrEqual" || f == "greaterThan" ||
        f == "greaterThanOrEqual") {
      if (auto bad = arity(2)) return std::unexpected(*bad);
      const Decimal* a = args[0].AsDecimal();
      if (!a) return TypeError("decimal", args[0]);
      const Decimal* b = args[1].AsDecimal();
      if (!b) return TypeError("decimal", args[1]);
      // Both numbers carry the same factor of 10,000, so comparing the scaled integers is exact:
      // 1.5 is 15000 and 1.25 is 12500.
      if (f == "lessThan") return Value(a->scaled < b->scaled);
      if (f == "lessThanOrEqual") return Value(a->scaled <= b->scaled);
      if (f == "greaterThan") return Value(a->scaled > b->scaled);
      return Value(a->scaled >= b->scaled);
    }
    // Names not matched above are handled as ipaddr predicates, with isMulticast as the final
    // case. A new function needs its own branch before this point.
    bool in_range = f == "isInRange";
    if (auto bad = arity(in_range ? 2 : 1)) return std::unexpected(*bad);
    const IpAddr* ip = args[0].AsIpAddr();
    if (!ip) return TypeError("ipaddr", args[0]);
    if (in_range) {
      const IpAddr* range = args[1].AsIpAddr();
      if (!range) return TypeError("ipaddr", args[1]);
      return Value(IsInRange(*ip, *range));
    }
    if (f == "isIpv4") return Value(!ip->v6);
    if (f == "isIpv6") return Value(ip->v6);
    if (f == "isLoopback") return Value(IsLoopback(*ip));
    return Value(IsMulticast(*ip));
  }

  const RequestView request_;
  // Held by reference, so the store must outlive the evaluator.
  const Entities& entities_;
};

// Tests the principal or resource part of a policy's scope. It can't fail with an error: an entity
// that doesn't fit simply gives false.
bool ScopeHolds(const ScopeConstraint& s, const EntityUID& uid, const Entities& entities) {
  switch (s.op) {
    case ScopeConstraint::Op::kAny:
      return true;
    case ScopeConstraint::Op::kEq:
      return uid == s.entity;
    case ScopeConstraint::Op::kIn:
      return uid == s.entity || entities.HasAncestor(uid, s.entity);
    case ScopeConstraint::Op::kIs:
      return uid.type == s.type;
    case ScopeConstraint::Op::kIsIn:
      // The cheap type comparison comes first, so the ancestor lookup is skipped for entities of
      // another type.
      return uid.type == s.type && (uid == s.entity || entities.HasAncestor(uid, s.entity));
  }
  return false;
}

bool ActionHolds(const ActionConstraint& a, const EntityUID& uid, const Entities& entities) {
  if (a.op == ActionConstraint::Op::kAny) return true;
  // Equality reads the first list entry, so a kEq constraint must carry at least one entity.
  if (a.op == ActionConstraint::Op::kEq) return uid == a.entities[0];
  // One matching target is enough, and an empty list matches no action.
  for (const EntityUID& target : a.entities) {
    if (uid == target || entities.HasAncestor(uid, target)) return true;
  }
  return false;
}

}  // namespace

std::expected<bool, std::string> EvaluatePolicy(const PolicyAst& policy, RequestView request,
                                                const Entities& entities) {
  // Conditions are not evaluated for a request outside the scope, so such a policy returns false
  // and can't produce an evaluation error.
  if (!ScopeHolds(policy.principal, request.principal, entities) ||
      !ActionHolds(policy.action, request.action, entities) ||
      !ScopeHolds(policy.resource, request.resource, entities)) {
    return false;
  }
  Evaluator ev(request, entities);
  for (const Condition& c : policy.conditions) {
    auto b = ev.Bool(*c.body);
    if (!b) return b;
    // `when` is true for a clause whose body must hold and false for one whose body must not. A
    // body of true under when == false therefore makes the policy not apply. Later conditions are
    // then skipped, along with any errors they would give.
    if (*b != c.when) return false;
  }
  // A policy without conditions gets here on its scope alone.
  return true;
}

std::expected<Value, std::string> EvaluateExpr(const Expr& expr, RequestView request,
                                               const Entities& entities) {
  // No scope is involved, and the result may be a value of any type.
  return Evaluator(request, entities).Eval(expr);
}

}  // namespace brenvix::cedar
