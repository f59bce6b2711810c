// The duration text format: "1h2m3.5s", "1.5ms", "250µs", "0s".
#pragma once

#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace brenvix {

// The shortest form with units h, m, s, ms, µs, ns ("1m30s", "1.5ms", "0s").
std::string FormatDuration(Duration d);

// Parses a signed sequence of decimal numbers with units ("300ms", "-1.5h",
// "2h45m"). Valid units: "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s",
// "m", "h". "0" alone is zero. Errors on anything else or on overflow.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace brenvix
