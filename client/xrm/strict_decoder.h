// A JSON decoder that refuses object keys its target does not declare; the
// record unions read their input with it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "client/xrm/core/json_value.h"
#include "platform/core/error.h"

namespace xrm {

class StrictDecoder {
 public:
  explicit StrictDecoder(std::string data) : data_(std::move(data)) {}
  // Into a key-to-value map: every key is accepted (the later of two equal
  // keys wins).
  brenvix::Status Decode(JsonObject& out) const;
  // For a record whose keys are `declared`: the parsed object, or
  // `unknown field "<key>"` for the first other key.
  brenvix::Result<JsonValue> Decode(std::span<const std::string_view> declared) const;

 private:
  std::string data_;
};

StrictDecoder NewStrictDecoder(std::string_view data);

}  // namespace xrm
