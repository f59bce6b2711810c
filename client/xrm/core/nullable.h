// Nullable wrappers: a value that is absent, present as JSON null, or present
// with a value. A wrapper holds its value (or none) and a set flag, both clear
// in a fresh wrapper; records hold them for their nullable fields and decide
// through IsSet whether the key is written at all.
//
// Unlike a raw reference, the wrapper owns its value: Set copies (or moves)
// the value in, and Get hands out a pointer into the wrapper.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/xrm/core/json_value.h"

namespace xrm {

template <typename T>
class Nullable {
 public:
  Nullable() = default;

  // The held value, or nullptr (unset, or set to null).
  T* Get() { return value_ ? &*value_ : nullptr; }
  const T* Get() const { return value_ ? &*value_ : nullptr; }
  // Holds `v` (std::nullopt: holds nothing, an explicit null) and marks the
  // wrapper set.
  void Set(std::optional<T> v) {
    value_ = std::move(v);
    is_set_ = true;
  }
  bool IsSet() const { return is_set_; }
  void Unset() {
    value_.reset();
    is_set_ = false;
  }

  // The held value by its own JSON form, or null when none is held; the set
  // flag plays no part.
  Result<std::string> MarshalJSON() const {
    auto v = ToJsonValue();
    if (!v) return std::unexpected(std::move(v.error()));
    return EncodeJson(*v);
  }
  Result<JsonValue> ToJsonValue() const {
    if (!value_) return JsonValue();
    return WriteJson(*value_);
  }

  // Marks the wrapper set first, then reads the input: JSON null drops the
  // held value; anything else is read into the held value (a new one when
  // none is held). A read failure is returned with the flag still set.
  Status UnmarshalJSON(std::string_view data) {
    is_set_ = true;
    auto v = ParseJson(data);
    if (!v) return std::unexpected(std::move(v.error()));
    return ReadValue(*v);
  }
  Status ReadValue(const JsonValue& v) {
    is_set_ = true;
    if (v.IsNull()) {
      value_.reset();
      return {};
    }
    if (!value_) value_.emplace();
    return ReadJson(v, *value_);
  }

 private:
  std::optional<T> value_;
  bool is_set_ = false;
};

using NullableBool = Nullable<bool>;
using NullableInt32 = Nullable<std::int32_t>;
using NullableInt64 = Nullable<std::int64_t>;
using NullableString = Nullable<std::string>;
using NullableTime = Nullable<Time>;

extern template class Nullable<bool>;
extern template class Nullable<std::int32_t>;
extern template class Nullable<std::int64_t>;
extern template class Nullable<std::string>;
extern template class Nullable<Time>;

}  // namespace xrm
