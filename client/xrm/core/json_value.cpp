/*
 * Turns single JSON values into C++ values and back, working on a parsed tree rather than on text.
 * The typed readers look at the JSON kind first and assign last, so a failed read leaves its
 * target as it was. Wrong-kind errors pass through TypeErrorWhat, which attaches the found and
 * wanted types as data beside the message. Writers build a tree, and EncodeJson makes the final
 * text from it.
 */
#include "client/xrm/core/json_value.h"

#include <limits>

#include "client/xrm/core/enum.h"
#include "client/xrm/core/nullable.h"
#include "platform/core/json_kind.h"
#include "platform/core/json_writer.h"

namespace xrm {

using brenvix::Error;
using brenvix::json::Member;

// Explicit instantiation definitions: every member is compiled here for these five types. A
// program may hold such a definition only once per type.
template class Nullable<bool>;
template class Nullable<std::int32_t>;
template class Nullable<std::int64_t>;
template class Nullable<std::string>;
template class Nullable<Time>;

std::string_view JsonKindName(const JsonValue& v) { return brenvix::json::KindName(v); }

Error TypeErrorWhat(std::string what, std::string_view type) {
  // Must be built before `what` is moved into the payload below. With "number 1.5" and "int32" it
  // reads "expected int32, found number 1.5".
  std::string text = "expected " + std::string(type) + ", found " + what;
  return Error::WithPayload(std::move(text), TypeMismatch{std::move(what), std::string(type)});
}

Error TypeError(const JsonValue& found, std::string_view type) {
  std::string what(JsonKindName(found));
  // The number's own text is added so that a range error shows the value, as in "found number
  // 2147483648".
  if (found.IsNumber()) what += " " + found.NumberText();
  return TypeErrorWhat(std::move(what), type);
}

Status ReadJson(const JsonValue& v, std::string& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return std::unexpected(TypeError(v, "string"));
  out = v.AsString();
  return {};
}

Status ReadJson(const JsonValue& v, bool& out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return std::unexpected(TypeError(v, "bool"));
  out = v.AsBool();
  return {};
}

Status ReadJson(const JsonValue& v, std::int32_t& out) {
  if (v.IsNull()) return {};
  // The kind test comes first, so AsInt runs only on kInt values. The range is then checked in 64
  // bits, before the cast could cut anything off.
  if (v.kind() != JsonValue::Kind::kInt || v.AsInt() < std::numeric_limits<std::int32_t>::min() ||
      v.AsInt() > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(TypeError(v, "int32"));
  }
  out = static_cast<std::int32_t>(v.AsInt());
  return {};
}

Status ReadJson(const JsonValue& v, std::int64_t& out) {
  if (v.IsNull()) return {};
  if (v.kind() != JsonValue::Kind::kInt) return std::unexpected(TypeError(v, "int64"));
  out = v.AsInt();
  return {};
}

Status ReadJson(const JsonValue& v, double& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return std::unexpected(TypeError(v, "float64"));
  out = v.AsDouble();
  return {};
}

Status ReadJson(const JsonValue& v, Time& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return std::unexpected(TypeError(v, "time"));
  auto t = Time::Parse(v.AsString());
  // The time parser's own error is handed on; it is not built by TypeError.
  if (!t) return std::unexpected(std::move(t.error()));
  out = *t;
  return {};
}

Any NormalizeAny(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kInt:
    case JsonValue::Kind::kUint:
    case JsonValue::Kind::kDouble:
      // Large integers may round here: 9007199254740993 becomes 9007199254740992.
      return JsonValue::Double(v.AsDouble());
    case JsonValue::Kind::kArray: {
      std::vector<JsonValue> items;
      items.reserve(v.Items().size());
      for (const JsonValue& e : v.Items()) items.push_back(NormalizeAny(e));
      return JsonValue::Array(std::move(items));
    }
    case JsonValue::Kind::kObject: {
      JsonObject obj;
      // The map sorts the keys, and a repeated key overwrites: {"b":1,"a":2,"b":3} becomes
      // {"a":2,"b":3}.
      for (const Member& m : v.Members()) obj.insert_or_assign(m.key, NormalizeAny(m.value));
      return ObjectToValue(std::move(obj));
    }
    default:
      return v;
  }
}

JsonValue ObjectToValue(JsonObject obj) {
  std::vector<Member> members;
  members.reserve(obj.size());
  // Map keys are const and have to be copied; the values can be moved.
  for (auto& [k, v] : obj) members.push_back(Member{k, std::move(v)});
  return JsonValue::Object(std::move(members));
}

Status ReadJson(const JsonValue& v, Any& out) {
  // No null test here: null is itself a value and replaces what `out` held.
  out = NormalizeAny(v);
  return {};
}

Status ReadJson(const JsonValue& v, EncryptedString& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return std::unexpected(TypeError(v, "EncryptedString"));
  out.Payload = v.AsString();
  return {};
}

Status ReadJson(const JsonValue& v, RawRecord& out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return std::unexpected(TypeError(v, "object"));
  // Stored without NormalizeAny, which would turn its integers into floats. A second read replaces
  // the whole object and merges nothing.
  out.Object = v;
  return {};
}

Status ReadEnumText(const JsonValue& v, std::string& out, std::string_view type) {
  if (v.IsNull()) {
    // Unlike the plain text reader, null erases the earlier value.
    out.clear();
    return {};
  }
  if (!v.IsString()) return std::unexpected(TypeError(v, type));
  out = v.AsString();
  return {};
}

Result<JsonValue> WriteJson(const std::string& v) { return JsonValue::String(v); }
Result<JsonValue> WriteJson(bool v) { return JsonValue::Bool(v); }
Result<JsonValue> WriteJson(std::int32_t v) { return JsonValue::Int(v); }
Result<JsonValue> WriteJson(std::int64_t v) { return JsonValue::Int(v); }
Result<JsonValue> WriteJson(double v) { return JsonValue::Double(v); }
Result<JsonValue> WriteJson(const Time& v) {
  // Formatting can fail, for instance for the year 10000, so this writer has an error path.
  auto s = v.Format();
  if (!s) return std::unexpected(std::move(s.error()));
  return JsonValue::String(std::move(*s));
}
Result<JsonValue> WriteJson(const Any& v) { return v; }
Result<JsonValue> WriteJson(const EncryptedString& v) { return JsonValue::String(v.Payload); }
Result<JsonValue> WriteJson(const RawRecord& v) {
  if (!v.Object) return JsonValue::Object({});
  return *v.Object;
}

Result<std::string> EncryptedString::MarshalJSON() const { return Marshal(*this); }
Result<std::string> RawRecord::MarshalJSON() const { return Marshal(*this); }

Result<JsonValue> ParseJson(std::string_view data) { return brenvix::json::ParseDocument(data); }

// Sorting happens here, so member order in the tree, such as a RawRecord's input order, does not
// reach the text.
std::string EncodeJson(const JsonValue& v) { return brenvix::json::Encode(v, /*sort_keys=*/true); }

}  // namespace xrm
