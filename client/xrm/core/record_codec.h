// The machinery behind generated records: a record is described by a table
// of its fields (JSON key, kind, and two small functions that read and write
// the field), and the runtime reads and writes every record through that
// table. Only generated sources include this header.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/xrm/core/enum.h"
#include "client/xrm/core/json_value.h"
#include "client/xrm/core/nullable.h"
#include "client/xrm/core/record_map.h"

namespace xrm {

enum class FieldKind : unsigned char {
  kRequired,
  kOptional,
  kOptionalMapByReference,
  kNullableOptional,
  kNullableRequired,
  kNullableRequiredList,
};

// A field is reached at `offset` bytes into its record; `read` and `put`
// depend only on the field's C++ type and kind, so they are shared by every
// field of that type.
struct FieldInfo {
  std::string_view key;
  std::string_view type;  // for error texts
  Status (*read)(void* field, const JsonValue& v);
  // Puts the field's key into `out` when the kind says it is written.
  void (*put)(const void* field, RecordMap& out, std::string_view key);
  std::size_t offset;
  bool write = true;  // false for a flattened parent's fields: read only
};

struct RecordInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;  // reading order of key matching
  // Flattened records: the parent's own JSON form, written first.
  Result<JsonValue> (*parent)(const void* record) = nullptr;
};

// Plain reading of a record: exact key match, else without regard to
// letter case; unknown keys skipped; later duplicates win; JSON null leaves
// the record unchanged.
Status ReadRecord(void* record, const RecordInfo& info, const JsonValue& v);
// Fails only for a flattened record whose parent cannot be written: a field
// without a JSON form is kept in the map as it is (see MapValue).
Result<RecordMap> RecordToMap(const void* record, const RecordInfo& info);
Result<JsonValue> RecordToValue(const void* record, const RecordInfo& info);
Result<std::string> MarshalRecord(const void* record, const RecordInfo& info);
// The index of the field that `key` binds to, or -1.
int FindField(const RecordInfo& info, std::string_view key);
// True when the object holds every key in `keys` (matched as reading does).
bool HoldsKeys(const JsonValue& object, std::span<const std::string_view> keys);

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Values whose JSON form always exists, which need no kept copy.
template <typename T>
struct AlwaysWritable
    : std::bool_constant<std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, Any> || std::is_same_v<T, EncryptedString> ||
                         std::is_base_of_v<Enum<T>, T>> {};
template <typename T>
struct AlwaysWritable<std::optional<T>> : AlwaysWritable<T> {};
template <typename T>
struct AlwaysWritable<std::vector<T>> : AlwaysWritable<T> {};
template <typename T>
struct AlwaysWritable<std::map<std::string, T>> : AlwaysWritable<T> {};

inline void Put(RecordMap& out, std::string_view key, MapValue v) {
  out.insert_or_assign(std::string(key), std::move(v));
}

// The value's JSON form; a value without one is kept as it is, so that the
// map is whole and writing it fails as writing the value does.
template <typename T>
void PutValue(RecordMap& out, std::string_view key, const T& value) {
  auto w = WriteJson(value);
  if constexpr (AlwaysWritable<T>::value) {
    Put(out, key, std::move(*w));
  } else {
    Put(out, key, w ? MapValue(std::move(*w)) : MapValue::Keep(value));
  }
}

}  // namespace internal

// Reading and writing of one field by its C++ type F and kind K.
template <typename F, FieldKind K>
struct FieldCodec {
  static Status Read(void* field, const JsonValue& v) {
    F& f = *static_cast<F*>(field);
    if constexpr (K == FieldKind::kRequired) {
      if constexpr (internal::IsOptional<F>::value) {  // a list or map: no list on null
        if (v.IsNull()) {
          f.reset();
          return {};
        }
        if (!f) f.emplace();
        return ReadJson(v, *f);
      } else {
        return ReadJson(v, f);
      }
    } else if constexpr (K == FieldKind::kOptional || K == FieldKind::kNullableRequiredList) {
      if (v.IsNull()) {
        f.reset();
        return {};
      }
      if (!f) f.emplace();
      return ReadJson(v, *f);
    } else if constexpr (K == FieldKind::kOptionalMapByReference) {
      if (v.IsNull()) {
        f.reset();
        return {};
      }
      if (!f) f.emplace();
      if (!*f) f->emplace();
      return ReadJson(v, **f);
    } else {
      return f.ReadValue(v);
    }
  }

  static void Put(const void* field, RecordMap& out, std::string_view key) {
    const F& f = *static_cast<const F*>(field);
    if constexpr (K == FieldKind::kRequired) {
      if constexpr (internal::IsOptional<F>::value) {
        if (!f) {
          internal::Put(out, key, JsonValue());
          return;
        }
        internal::PutValue(out, key, *f);
      } else {
        internal::PutValue(out, key, f);
      }
    } else if constexpr (K == FieldKind::kOptional || K == FieldKind::kNullableRequiredList) {
      if (!f) return;
      internal::PutValue(out, key, *f);
    } else if constexpr (K == FieldKind::kOptionalMapByReference) {
      if (!f) return;
      if (!*f) {
        internal::Put(out, key, JsonValue());
        return;
      }
      internal::PutValue(out, key, **f);
    } else {
      if (K == FieldKind::kNullableOptional && !f.IsSet()) return;
      if (f.Get() == nullptr) {
        internal::Put(out, key, JsonValue());
        return;
      }
      internal::PutValue(out, key, *f.Get());
    }
  }
};

}  // namespace xrm
