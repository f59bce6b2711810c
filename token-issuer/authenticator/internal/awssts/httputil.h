// Small HTTP text helpers the validator and the client need: canonical
// header names, field-name and field-value checks, media types, URL-encoded
// forms, and the date form of signatures.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace brenvix::authenticator::awssts {

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, all others lower case. A name holding a character
// outside the HTTP token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// One or more HTTP token characters.
bool ValidHeaderFieldName(std::string_view name);
// No control character other than horizontal tab, and no DEL; bytes from
// 0x80 up are allowed.
bool ValidHeaderFieldValue(std::string_view value);

struct MediaType {
  std::string type;  // lower case, "type/subtype" (or a lone token)
  // False when the type parsed but a parameter did not.
  bool params_ok = true;
};
// nullopt when the type part itself does not parse (or a parameter repeats).
std::optional<MediaType> ParseMediaType(std::string_view value);

using Form = std::map<std::string, std::vector<std::string>>;
// "a=1&b=2": "+" and percent escapes decoded, empty segments skipped, a ";"
// separator refused. On failure the first problem's message.
Result<Form> ParseForm(std::string_view body);

// "20060102T150405Z" of an instant, in UTC and whole seconds.
std::string FormatAmzDate(TimePoint t);

}  // namespace brenvix::authenticator::awssts
