// Evaluation of constant expressions: there is no evaluation context, so
// every variable and every function call is an error.
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/hcl2/hcl2.h"

namespace brenvix::hcl2 {
namespace {

// A value's text inside a template; nullopt (with a diagnostic) when it has none.
std::optional<std::string> TemplateText(const Value& v, const Range& range, Diagnostics& diags) {
  if (const auto* s = v.As<std::string>()) return *s;
  if (const auto* n = v.As<Number>()) return n->Text();
  if (const auto* b = v.As<bool>()) return std::string(*b ? "true" : "false");
  if (v.IsNull()) {
    diags.Add("Invalid template interpolation value",
              "The expression result is null. Cannot include a null value in a string template.",
              range);
  } else {
    diags.Add("Invalid template interpolation value",
              "Cannot include the given value in a string template: string required.", range);
  }
  return std::nullopt;
}

}  // namespace

// Recurses once per nesting level of the tree. A failed expression yields a null Value, and so
// does a literal null, so callers have to tell them apart by diags and not by the result.
Value Evaluate(const Expr& expr, Diagnostics& diags) {
  switch (expr.kind) {
    case Expr::Kind::kLiteral:
      return expr.literal;
    case Expr::Kind::kTemplate: {
      // A template of one interpolation alone yields the value itself.
      if (expr.parts.size() == 1 && !expr.parts[0].is_literal) {
        // Returning early keeps the type: "${5}" stays a number, and "${null}" is null without an
        // error, whereas "x${null}" goes through TemplateText and is refused.
        return Evaluate(*expr.parts[0].expr, diags);
      }
      std::string out;
      bool ok = true;
      for (const TemplatePart& p : expr.parts) {
        if (p.is_literal) {
          out += p.literal;
          continue;
        }
        Value v = Evaluate(*p.expr, diags);
        // A failed interpolation has come back as null, and going on would report that null as a
        // second error. The check covers the caller's whole list, which is why Schema::Attr starts
        // each attribute with an empty one.
        if (diags.HasErrors()) return Value();
        if (auto text = TemplateText(v, p.expr->range, diags)) {
          out += *text;
        } else {
          ok = false;
        }
      }
      return ok ? Value(std::move(out)) : Value();
    }
    case Expr::Kind::kTuple: {
      Tuple t;
      // A failed item leaves a null in its place and the later items are still evaluated, so one
      // tuple can report several errors.
      for (const ExprPtr& item : expr.items) t.push_back(Evaluate(*item, diags));
      return t;
    }
    case Expr::Kind::kObject: {
      Object o;
      // Maps each key to its position in o, so a repeated key is found without scanning the
      // entries before it.
      std::unordered_map<std::string, std::size_t> index;
      for (std::size_t i = 0; i < expr.keys.size(); ++i) {
        Value k = Evaluate(*expr.keys[i], diags);
        // The value is evaluated before the key is checked, so its errors are reported even when
        // the key is refused and the pair is dropped.
        Value v = Evaluate(*expr.items[i], diags);
        std::string key;
        if (const auto* s = k.As<std::string>()) {
          key = *s;
        } else if (const auto* n = k.As<Number>()) {
          key = n->Text();
        } else if (const auto* b = k.As<bool>()) {
          key = *b ? "true" : "false";
        } else {
          diags.Add("Incorrect key type", "Can't use this value as a key: string required.",
                    expr.keys[i]->range);
          continue;
        }
        // A key given again replaces the value in its first place.
        auto [at, added] = index.try_emplace(key, o.size());
        // For {x = 1, x = 2} the first x is stored at position 0. The second finds that position
        // and overwrites it, leaving the single entry x = 2.
        if (added) {
          o.emplace_back(std::move(key), std::move(v));
        } else {
          o[at->second].second = std::move(v);
        }
      }
      return o;
    }
    case Expr::Kind::kVariable:
      diags.Add("Variables not allowed", "Variables may not be used here.", expr.range);
      return Value();
    case Expr::Kind::kFunctionCall:
      diags.Add("Function calls not allowed", "Functions may not be called here.", expr.range);
      return Value();
    case Expr::Kind::kNegate: {
      Value v = Evaluate(*expr.items[0], diags);
      if (const auto* n = v.As<Number>()) {
        // The smallest int64 has no positive counterpart in the type, and negating it would
        // overflow, so it is negated as a double below.
        if (n->is_int && n->i != std::numeric_limits<std::int64_t>::min()) {
          return Number::Int(-n->i);
        }
        return Number::Float(-n->AsDouble());
      }
      // An operand that failed to evaluate has already been reported, and this keeps its null from
      // adding a second message.
      if (!diags.HasErrors()) {
        diags.Add("Invalid operand", "Unsuitable value for unary operand: number required.",
                  expr.range);
      }
      return Value();
    }
    case Expr::Kind::kNot: {
      Value v = Evaluate(*expr.items[0], diags);
      if (const auto* b = v.As<bool>()) return !*b;
      if (!diags.HasErrors()) {
        diags.Add("Invalid operand", "Unsuitable value for unary operand: bool required.",
                  expr.range);
      }
      return Value();
    }
  }
  // Every Kind returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return Value();
}

}  // namespace brenvix::hcl2
