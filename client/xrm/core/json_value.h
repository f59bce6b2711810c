// The JSON semantics of the SDK's values, held once: how each kind of value
// is read from a parsed JSON tree and written back. Records, enumerations and
// unions add their own ReadJson/WriteJson overloads (generated), found by
// argument-dependent lookup; lists and maps compose them.
//
// Reading rules: a value of the wrong JSON type fails with the reader's
// error; JSON null leaves a plain value unchanged (records, texts, numbers,
// booleans, times) and gives an enumeration the empty text. Integers are
// whole numbers in range, without fraction or exponent. Any JSON value keeps
// numbers as 64-bit floats and objects as maps (sorted keys, later
// duplicates win).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/xrm/core/time.h"
#include "platform/core/error.h"
#include "platform/core/json_reader.h"

namespace xrm {

using brenvix::Result;
using brenvix::Status;
using JsonValue = brenvix::json::Value;

// Any JSON value; see NormalizeAny.
using Any = brenvix::json::Value;
// A map from text to any JSON value (a JSON object).
using JsonObject = std::map<std::string, Any>;

// The secret-carrying text: a JWE in JSON serialization. Written as a JSON
// text, never as an object; read from a JSON text.
struct EncryptedString {
  std::string Payload;
  Result<std::string> MarshalJSON() const;
};

// A record that is referenced but not yet described: its JSON object, kept
// as read (integers exact) and written back with sorted keys; {} when unset.
struct RawRecord {
  std::optional<JsonValue> Object;
  Result<std::string> MarshalJSON() const;
};

// Any JSON value as the SDK holds it: numbers become 64-bit floats, objects
// have sorted, unique keys (the later of two equal keys wins).
Any NormalizeAny(const JsonValue& v);
JsonValue ObjectToValue(JsonObject obj);

// The error a leaf reader returns for a JSON value of the wrong type: `what`
// names what was found ("string", "number 1.5"), `type` what was wanted.
// Records re-render it with the field's name.
struct TypeMismatch {
  std::string what;
  std::string type;
};
brenvix::Error TypeError(const JsonValue& found, std::string_view type);
brenvix::Error TypeErrorWhat(std::string what, std::string_view type);
// "string", "number", "object", ... for error texts.
std::string_view JsonKindName(const JsonValue& v);

Status ReadJson(const JsonValue& v, std::string& out);
Status ReadJson(const JsonValue& v, bool& out);
Status ReadJson(const JsonValue& v, std::int32_t& out);
Status ReadJson(const JsonValue& v, std::int64_t& out);
Status ReadJson(const JsonValue& v, double& out);
Status ReadJson(const JsonValue& v, Time& out);
Status ReadJson(const JsonValue& v, Any& out);
Status ReadJson(const JsonValue& v, EncryptedString& out);
Status ReadJson(const JsonValue& v, RawRecord& out);

Result<JsonValue> WriteJson(const std::string& v);
Result<JsonValue> WriteJson(bool v);
Result<JsonValue> WriteJson(std::int32_t v);
Result<JsonValue> WriteJson(std::int64_t v);
Result<JsonValue> WriteJson(double v);
Result<JsonValue> WriteJson(const Time& v);
Result<JsonValue> WriteJson(const Any& v);
Result<JsonValue> WriteJson(const EncryptedString& v);
Result<JsonValue> WriteJson(const RawRecord& v);

template <typename T>
Status ReadJson(const JsonValue& v, std::optional<T>& out);
template <typename T>
Result<JsonValue> WriteJson(const std::optional<T>& v);
template <typename T>
Status ReadJson(const JsonValue& v, std::vector<T>& out);
template <typename T>
Status ReadJson(const JsonValue& v, std::map<std::string, T>& out);
template <typename T>
Result<JsonValue> WriteJson(const std::vector<T>& v);
template <typename T>
Result<JsonValue> WriteJson(const std::map<std::string, T>& v);

// A list or map held inside a list or map: JSON null gives no list (or no
// map), which is written back as null.
template <typename T>
Status ReadJson(const JsonValue& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return ReadJson(v, *out);
}

template <typename T>
Result<JsonValue> WriteJson(const std::optional<T>& v) {
  if (!v) return JsonValue();
  return WriteJson(*v);
}

// A list is read afresh; JSON null gives an empty list (fields that tell no
// list from an empty one handle null themselves).
template <typename T>
Status ReadJson(const JsonValue& v, std::vector<T>& out) {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (!v.IsArray()) return std::unexpected(TypeError(v, "list"));
  std::vector<T> items;
  items.reserve(v.Items().size());
  for (const JsonValue& e : v.Items()) {
    T item{};
    if (auto st = ReadJson(e, item); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// A map keeps the entries it already holds; keys of the input replace them.
template <typename T>
Status ReadJson(const JsonValue& v, std::map<std::string, T>& out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return std::unexpected(TypeError(v, "map"));
  for (const brenvix::json::Member& m : v.Members()) {
    T item{};
    if (auto st = ReadJson(m.value, item); !st) return st;
    out.insert_or_assign(m.key, std::move(item));
  }
  return {};
}

template <typename T>
Result<JsonValue> WriteJson(const std::vector<T>& v) {
  std::vector<JsonValue> items;
  items.reserve(v.size());
  for (const T& e : v) {
    auto w = WriteJson(e);
    if (!w) return std::unexpected(std::move(w.error()));
    items.push_back(std::move(*w));
  }
  return JsonValue::Array(std::move(items));
}

template <typename T>
Result<JsonValue> WriteJson(const std::map<std::string, T>& v) {
  std::vector<brenvix::json::Member> members;
  members.reserve(v.size());
  for (const auto& [k, e] : v) {
    auto w = WriteJson(e);
    if (!w) return std::unexpected(std::move(w.error()));
    members.push_back(brenvix::json::Member{k, std::move(*w)});
  }
  return JsonValue::Object(std::move(members));
}

// Whole-text parse of JSON input (trailing content is an error).
Result<JsonValue> ParseJson(std::string_view data);
// Compact text with keys in ascending byte order.
std::string EncodeJson(const JsonValue& v);

// Reads `data` into `out` by the plain reading rules.
template <typename T>
Status Unmarshal(std::string_view data, T& out) {
  auto v = ParseJson(data);
  if (!v) return std::unexpected(std::move(v.error()));
  return ReadJson(*v, out);
}

// Writes `v` as compact JSON.
template <typename T>
Result<std::string> Marshal(const T& v) {
  auto w = WriteJson(v);
  if (!w) return std::unexpected(std::move(w.error()));
  return EncodeJson(*w);
}

}  // namespace xrm
