// What a record's ToMap gives: its keys, each with the value to be written.
// A value that has no JSON form (a union that holds nothing, a time outside
// the years 0 to 9999, or a record, list or map around one) does not fail
// the map: it is kept there as it is, and writing the map fails as writing
// that value does.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "client/xrm/core/json_value.h"

namespace xrm {

class MapValue {
 public:
  MapValue() = default;  // JSON null
  // A value already in its JSON form.
  MapValue(JsonValue json) : json_(std::move(json)) {}  // NOLINT(google-explicit-constructor)

  // A copy of `value`, written only when the map is.
  template <typename T>
  static MapValue Keep(const T& value) {
    MapValue v;
    // One control block type for every T: only the two small functions
    // below are made per type.
    v.kept_ = std::shared_ptr<const void>(static_cast<const void*>(new T(value)), &DeleteAs<T>);
    v.write_ = &WriteAs<T>;
    return v;
  }

  bool IsKept() const { return kept_ != nullptr; }
  // The value in its JSON form; null for a kept value.
  const JsonValue& Json() const { return json_; }
  // The kept value when it is a T; else nullptr.
  template <typename T>
  const T* Kept() const {
    return write_ == &WriteAs<T> ? static_cast<const T*>(kept_.get()) : nullptr;
  }
  // The JSON form, a kept value written now.
  Result<JsonValue> Write() const& {
    if (kept_) return write_(kept_.get());
    return json_;
  }
  Result<JsonValue> Write() && {
    if (kept_) return write_(kept_.get());
    return std::move(json_);
  }

 private:
  template <typename T>
  static void DeleteAs(const void* p) {
    delete static_cast<const T*>(p);
  }
  template <typename T>
  static Result<JsonValue> WriteAs(const void* p) {
    return WriteJson(*static_cast<const T*>(p));
  }

  JsonValue json_;
  std::shared_ptr<const void> kept_;
  Result<JsonValue> (*write_)(const void*) = nullptr;
};

// A record's keys and values, in ascending byte order of the keys.
using RecordMap = std::map<std::string, MapValue>;

inline Result<JsonValue> WriteJson(const MapValue& v) { return v.Write(); }

// The map as one JSON object; fails on the first kept value, by key, that
// cannot be written.
Result<JsonValue> RecordMapToValue(RecordMap map);

// What every record offers: its keys and values as they are to be written.
// The client core renders a record given as a query parameter through it.
template <typename T>
concept MappedNullable = requires(const T& t) {
  { t.ToMap() } -> std::same_as<Result<RecordMap>>;
};

}  // namespace xrm
