// The Cache-Control response header, as far as lifetimes need it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::cachecontrol {

struct ResponseDirectives {
  // max-age in seconds; absent when the header has none. Values past the
  // 32-bit range read as 2147483647.
  std::optional<std::int32_t> max_age;
  bool no_cache = false;
  bool no_store = false;
};

// Parses a Cache-Control value ("max-age=300, must-revalidate"). An empty
// value has no directives. Fails on a directive that is not a token, an
// unterminated quoted string, or a max-age that is not a decimal number.
Result<ResponseDirectives> ParseResponse(std::string_view value);

}  // namespace brenvix::cachecontrol
