// The machinery behind generated unions (oneOf): a union is a table of
// member slots, the discriminator key and its mapping (or reading by
// trial), and the slot `Unknown` that keeps an object no member took. A
// member that has no field for the discriminator key gets it from the
// union: read into the union's `Discriminator`, written from there (or
// from the member's first mapping value).
// Only generated sources include this header.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/xrm/core/json_value.h"

namespace xrm {

// A member slot (a std::optional of the member's type) is reached at
// `offset` bytes into the union.
struct UnionMemberInfo {
  std::string_view name;  // the member's type name ("int32", "string" for the two primitives)
  // Reads the whole input into the slot (into the value it holds, or a new one).
  Status (*read)(void* slot, const JsonValue& v);
  Result<JsonValue> (*write)(const void* slot);  // the slot's value; the slot is filled
  bool (*has)(const void* slot);
  void (*clear)(void* slot);
  std::size_t offset;
  // Keys an object must hold for this record member to match by trial.
  std::span<const std::string_view> required_keys;
  bool is_record = false;
  // The discriminator key is no field of this member: the union keeps the
  // text that chose it and writes it back beside the member's own keys.
  bool discriminator_outside = false;
};

struct UnionMapping {
  std::string_view value;
  int member;
};

inline constexpr std::size_t kNoDiscriminatorSlot = static_cast<std::size_t>(-1);

struct UnionInfo {
  std::string_view name;
  std::string_view discriminator;  // empty: by trial
  std::span<const UnionMemberInfo> members;
  std::span<const UnionMapping> mapping;  // in the order compared
  std::size_t unknown_offset;             // of the std::optional<JsonObject> Unknown
  // Of the std::optional<std::string> Discriminator of a union with a
  // member that does not hold the discriminator itself.
  std::size_t discriminator_offset = kNoDiscriminatorSlot;
};

// Reading from a parsed value (a union nested in a record) and from bytes
// (a union read by itself, where the input may hold more after its first
// value).
Status ReadUnion(void* u, const UnionInfo& info, const JsonValue& v);
Status UnmarshalUnion(void* u, const UnionInfo& info, std::string_view data);
Result<JsonValue> UnionToValue(const void* u, const UnionInfo& info);
Result<std::string> MarshalUnion(const void* u, const UnionInfo& info);
// The index of the first filled slot, or -1.
int ActualMember(const void* u, const UnionInfo& info);

template <typename T>
struct SlotCodec {
  static Status Read(void* slot, const JsonValue& v) {
    auto& s = *static_cast<std::optional<T>*>(slot);
    if (!s) s.emplace();
    return ReadJson(v, *s);
  }
  static Result<JsonValue> Write(const void* slot) {
    return WriteJson(**static_cast<const std::optional<T>*>(slot));
  }
  static bool Has(const void* slot) {
    return static_cast<const std::optional<T>*>(slot)->has_value();
  }
  static void Clear(void* slot) { static_cast<std::optional<T>*>(slot)->reset(); }
};

}  // namespace xrm
