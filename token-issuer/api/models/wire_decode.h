// Decoding of the API's wire records from JSON, the way the service's peers
// expect: members the record does not declare are ignored, a member name
// that matches no field exactly matches one regardless of ASCII case, null
// leaves a plain field unchanged and clears an optional one, a later
// duplicate wins, and a value of the wrong type is an error (decoding goes
// on; the first such error is reported).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/json_reader.h"

namespace brenvix::tokenissuer::api::models::wire {

// Where a field sits ("IssueRequest.jwt"): spelled out only for an error
// text or a nested record, not for every member decoded.
struct FieldPath {
  std::string_view type_path;
  std::string_view field;
  std::string str() const;
};

struct Field {
  std::string_view name;
  // Sets the field from `v`; `path` names it in error texts.
  std::function<Status(const json::Value& v, const FieldPath& path)> set;
};

// `v` must be an object (or null, which changes nothing).
Status DecodeObject(const json::Value& v, std::string_view type_path,
                    std::span<const Field> fields);

Status SetString(const json::Value& v, const FieldPath& path, std::string& out);
Status SetOptString(const json::Value& v, const FieldPath& path, std::optional<std::string>& out);
Status SetInt32(const json::Value& v, const FieldPath& path, std::int32_t& out);

// The text of a type error: "json: cannot unmarshal <what> into field <path> of type <type>".
Error TypeError(const json::Value& v, const std::string& path, std::string_view type);

}  // namespace brenvix::tokenissuer::api::models::wire
