/*
 * Fills wire records from parsed JSON, driven by a table of fields. DecodeObject picks a Field for
 * each member and calls its setter, which typically ends in one of the Set functions; these either
 * store the value or return a TypeError naming the path. Fields whose members are missing keep
 * what they held before.
 */
#include "token-issuer/api/models/wire_decode.h"

#include <limits>

#include "platform/core/json_kind.h"
#include "platform/core/text.h"

namespace brenvix::tokenissuer::api::models::wire {

Error TypeError(const json::Value& v, const std::string& path, std::string_view type) {
  std::string what(json::KindName(v));
  // For an int32 target the number itself is shown, as in "number 5000000000"; string and bool
  // targets get only the kind.
  if (v.IsNumber() && type != "string" && type != "bool") what += " " + v.NumberText();
  return Error::New("json: cannot unmarshal {} into field {} of type {}", what, path, type);
}

std::string FieldPath::str() const {
  std::string out;
  out.reserve(type_path.size() + 1 + field.size());
  out.append(type_path).append(".").append(field);
  return out;
}

Status DecodeObject(const json::Value& v, std::string_view type_path,
                    std::span<const Field> fields) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Fail(TypeError(v, std::string(type_path), "object"));
  // Only the first failure is kept; later members are still decoded, so after an error the record
  // may be partly filled.
  std::optional<Error> first;
  for (const json::Member& m : v.Members()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == m.key) {
        match = &f;
        break;
      }
    }
    // The case-blind pass runs only after the whole table had no exact match, so an exact name
    // wins whatever the table's order.
    if (!match) {
      for (const Field& f : fields) {
        if (text::EqualFoldAscii(f.name, m.key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    const FieldPath path{type_path, match->name};
    if (auto st = match->set(m.value, path); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return {};
}

Status SetString(const json::Value& v, const FieldPath& path, std::string& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(TypeError(v, path.str(), "string"));
  out = v.AsString();
  return {};
}

Status SetOptString(const json::Value& v, const FieldPath& path, std::optional<std::string>& out) {
  // Null clears the optional, so a null after an earlier duplicate removes that value; SetString
  // would keep it.
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (!v.IsString()) return Fail(TypeError(v, path.str(), "string"));
  out = v.AsString();
  return {};
}

Status SetInt32(const json::Value& v, const FieldPath& path, std::int32_t& out) {
  if (v.IsNull()) return {};
  // The kind is tested first, so AsInt is read only from integers. The range test then keeps the
  // cast below lossless: 2147483647 passes, 2147483648 is an error.
  if (v.kind() != json::Value::Kind::kInt || v.AsInt() < std::numeric_limits<std::int32_t>::min() ||
      v.AsInt() > std::numeric_limits<std::int32_t>::max()) {
    return Fail(TypeError(v, path.str(), "int32"));
  }
  out = static_cast<std::int32_t>(v.AsInt());
  return {};
}

}  // namespace brenvix::tokenissuer::api::models::wire
