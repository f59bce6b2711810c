// Text enumerations: a named text type whose allowed values form the list
// `KnownValues` of the derived type. Any text is held, read and written
// unchanged; only IsValid tells allowed values from others.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/xrm/core/json_value.h"

namespace xrm {

// A JSON text into `out`; null gives the empty text; any other type fails
// and leaves `out` unchanged.
Status ReadEnumText(const JsonValue& v, std::string& out, std::string_view type);

template <typename Derived>
class Enum {
 public:
  Enum() = default;
  Enum(std::string v) : value_(std::move(v)) {}  // NOLINT: implicit, as a text type
  Enum(std::string_view v) : value_(v) {}        // NOLINT
  Enum(const char* v) : value_(v) {}             // NOLINT

  const std::string& value() const { return value_; }
  operator std::string_view() const { return value_; }  // NOLINT

  // Exact, case-sensitive comparison with the allowed values, in order.
  bool IsValid() const {
    for (std::string_view k : Derived::KnownValues) {
      if (k == value_) return true;
    }
    return false;
  }
  // A new copy of the value.
  std::optional<Derived> Ptr() const { return Derived(value_); }

  Status UnmarshalJSON(std::string_view data) {
    auto v = ParseJson(data);
    if (!v) return std::unexpected(std::move(v.error()));
    return ReadEnumText(*v, value_, Derived::kTypeName);
  }
  Result<std::string> MarshalJSON() const { return EncodeJson(JsonValue::String(value_)); }

  // One overload per kind of text, so that none needs a conversion.
  friend bool operator==(const Enum& a, const Enum& b) { return a.value_ == b.value_; }
  friend bool operator==(const Enum& a, std::string_view b) { return a.value_ == b; }
  friend bool operator==(const Enum& a, const std::string& b) { return a.value_ == b; }
  friend bool operator==(const Enum& a, const char* b) { return a.value_ == b; }

 private:
  std::string value_;
};

template <typename Derived>
Status ReadJson(const JsonValue& v, Enum<Derived>& out) {
  std::string s = out.value();
  if (auto st = ReadEnumText(v, s, Derived::kTypeName); !st) return st;
  out = Enum<Derived>(std::move(s));
  return {};
}

template <typename Derived>
Result<JsonValue> WriteJson(const Enum<Derived>& v) {
  return JsonValue::String(v.value());
}

}  // namespace xrm
