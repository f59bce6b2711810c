// Just enough URL parsing for the mapping file: the scheme of an address in
// lower case (empty when there is none), and the refusal of malformed text
// with the words of the common URL parsers ("parse \"<url>\": <why>").
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::conjurmapper {

Result<std::string> ParseURLScheme(std::string_view url);

// Escapes every byte of `value` but letters, digits and "-._~:", so that a
// value put into an address can name a host or port but never add a path,
// query, fragment or userinfo.
std::string EscapeURLValue(std::string_view value);

}  // namespace brenvix::conjurmapper
