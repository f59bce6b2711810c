// Checking a JSON value against the schema subset of document.h.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/core/text.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/validate.h"

namespace brenvix::openapi {
namespace {

using Kind = json::Value::Kind;

// Objects up to this size are checked by scanning their members for each
// property, without an index; larger ones through a sorted index, so that
// a body of very many members costs time near linear in its size.
constexpr std::size_t kScannedMembers = 16;

// Code points, as schema lengths count, but at most `cap`: the bounds only
// ask whether the count is below or above them, and a long value (a JWT)
// need not be walked to its end for that. A byte that starts no valid UTF-8
// sequence counts as one.
std::uint64_t CodePoints(std::string_view s, std::uint64_t cap) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < s.size() && n < cap; ++n) {
    // ASCII, most of what is checked here, is one byte a character.
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : text::Utf8LengthAt(s, i);
  }
  return n;
}

bool Permits(const Schema& s, std::string_view type) {
  if (s.types.empty()) return true;
  if (std::find(s.types.begin(), s.types.end(), type) != s.types.end()) return true;
  // Every integer is a number.
  return type == "integer" && std::find(s.types.begin(), s.types.end(), "number") != s.types.end();
}

class Visitor {
 public:
  explicit Visitor(bool multi) : multi_(multi) {}

  // Appends the failures of `v` to `out`; false once a failure ends the
  // visit (first-failure mode).
  bool Visit(const Schema& s, const json::Value& v, std::vector<Error>& out) {
    if (v.IsNull()) {
      if (s.nullable || (s.types.empty() && !s.enum_values)) return true;
      return Add(out, "nullable", "value is not nullable");
    }
    if (s.enum_values) {
      bool found =
          std::any_of(s.enum_values->begin(), s.enum_values->end(), [&](const json::Value& e) {
            return e == v || (e.IsNumber() && v.IsNumber() && e.AsDouble() == v.AsDouble());
          });
      if (!found) {
        return Add(out, "enum", "value is not one of the allowed values " + s.enum_text);
      }
    }
    switch (v.kind()) {
      case Kind::kBool:
        return Permits(s, "boolean") || Expected(s, out);
      case Kind::kInt:
      case Kind::kUint:
        if (!Permits(s, "integer")) return Expected(s, out);
        return VisitBounds(s, v.AsDouble(), out);
      case Kind::kDouble: {
        double d = v.AsDouble();
        bool integral = std::isfinite(d) && std::trunc(d) == d;
        if (!Permits(s, "number") && !(integral && Permits(s, "integer"))) return Expected(s, out);
        return VisitBounds(s, d, out);
      }
      case Kind::kString:
        return VisitString(s, v.AsString(), out);
      case Kind::kArray:
        return VisitArray(s, v, out);
      case Kind::kObject:
        return VisitObject(s, v, out);
      case Kind::kNull:
        break;
    }
    return true;
  }

 private:
  bool Add(std::vector<Error>& out, std::string field, std::string reason) {
    out.push_back(SchemaError(SchemaErrorInfo{std::move(reason), std::move(field), {}}));
    return multi_;
  }

  bool Expected(const Schema& s, std::vector<Error>& out) {
    if (s.types.size() == 1) {
      const std::string& t = s.types[0];
      bool an = t == "array" || t == "object" || t == "integer";
      return Add(out, "type", fmt::format("value must be {} {}", an ? "an" : "a", t));
    }
    return Add(out, "type", fmt::format("value must be one of {}", fmt::join(s.types, ", ")));
  }

  bool VisitBounds(const Schema& s, double d, std::vector<Error>& out) {
    if (s.minimum && d < *s.minimum) {
      if (!Add(out, "minimum", fmt::format("number must be at least {}", *s.minimum))) return false;
    }
    if (s.maximum && d > *s.maximum) {
      return Add(out, "maximum", fmt::format("number must be at most {}", *s.maximum));
    }
    return true;
  }

  bool VisitString(const Schema& s, const std::string& v, std::vector<Error>& out) {
    if (!Permits(s, "string")) return Expected(s, out);
    if (s.min_length != 0 || s.max_length) {
      // One past the upper bound still tells "above" from "within".
      std::uint64_t cap = s.min_length;
      if (s.max_length) {
        cap = std::max(cap, *s.max_length == std::numeric_limits<std::uint64_t>::max()
                                ? *s.max_length
                                : *s.max_length + 1);
      }
      std::uint64_t n = CodePoints(v, cap);
      if (s.min_length != 0 && n < s.min_length) {
        if (!Add(out, "minLength", fmt::format("minimum string length is {}", s.min_length))) {
          return false;
        }
      }
      if (s.max_length && n > *s.max_length) {
        if (!Add(out, "maxLength", fmt::format("maximum string length is {}", *s.max_length))) {
          return false;
        }
      }
    }
    if (s.compiled_pattern && !RE2::PartialMatch(v, *s.compiled_pattern)) {
      return Add(out, "pattern",
                 fmt::format("string doesn't match the regular expression \"{}\"", s.pattern));
    }
    return true;
  }

  bool VisitArray(const Schema& s, const json::Value& v, std::vector<Error>& out) {
    if (!Permits(s, "array")) return Expected(s, out);
    if (!s.items) return true;
    for (std::size_t i = 0; i < v.Items().size(); ++i) {
      if (!Child(*s.items, v.Items()[i], std::to_string(i), out)) return false;
    }
    return true;
  }

  // Members are checked in name order; of duplicates the last counts, as
  // decoders keep it.
  bool VisitObject(const Schema& s, const json::Value& v, std::vector<Error>& out) {
    if (!Permits(s, "object")) return Expected(s, out);
    const std::vector<json::Member>& members = v.Members();
    if (members.size() > kScannedMembers) return VisitLargeObject(s, members, out);
    // The schema's properties are in name order already: a scan of the few
    // members for each of them needs no index.
    auto last_named = [&members](std::string_view name) -> const json::Value* {
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == name) return &it->value;
      }
      return nullptr;
    };
    for (const auto& [name, schema] : s.properties) {
      const json::Value* value = last_named(name);
      if (value && !Child(*schema, *value, name, out)) return false;
    }
    return Required(
        s, [&](const std::string& name) { return last_named(name) != nullptr; }, out);
  }

  // The members sorted once by name, the last of each name kept.
  bool VisitLargeObject(const Schema& s, const std::vector<json::Member>& all,
                        std::vector<Error>& out) {
    std::vector<const json::Member*> members;
    members.reserve(all.size());
    for (const json::Member& m : all) members.push_back(&m);
    auto by_key = [](const json::Member* a, const json::Member* b) { return a->key < b->key; };
    std::stable_sort(members.begin(), members.end(), by_key);
    auto last =
        std::unique(members.rbegin(), members.rend(),
                    [](const json::Member* a, const json::Member* b) { return a->key == b->key; });
    members.erase(members.begin(), last.base());
    for (const json::Member* m : members) {
      auto prop = s.properties.find(m->key);
      if (prop == s.properties.end()) continue;
      if (!Child(*prop->second, m->value, m->key, out)) return false;
    }
    return Required(
        s,
        [&](const std::string& name) {
          auto at = std::lower_bound(
              members.begin(), members.end(), name,
              [](const json::Member* m, const std::string& n) { return m->key < n; });
          return at != members.end() && (*at)->key == name;
        },
        out);
  }

  template <typename Has>
  bool Required(const Schema& s, const Has& has, std::vector<Error>& out) {
    for (const std::string& name : s.required) {
      if (has(name)) continue;
      out.push_back(SchemaError(
          SchemaErrorInfo{fmt::format("property \"{}\" is missing", name), "required", {name}}));
      if (!multi_) return false;
    }
    return true;
  }

  bool Child(const Schema& s, const json::Value& v, std::string_view member,
             std::vector<Error>& out) {
    std::vector<Error> inner;
    bool go_on = Visit(s, v, inner);
    for (const Error& e : inner) out.push_back(PrependPointer(e, member));
    return go_on;
  }

  bool multi_;
};

}  // namespace

Status ValidateValue(const Schema& schema, const json::Value& value, bool multi_error) {
  Visitor visitor(multi_error);
  std::vector<Error> failures;
  visitor.Visit(schema, value, failures);
  if (failures.empty()) return {};
  if (!multi_error) return Fail(failures.front());
  return Fail(MultiError(std::move(failures)));
}

}  // namespace brenvix::openapi
