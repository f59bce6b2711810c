// Number parsing with the rules the configuration formats share: signed
// integers whose prefix selects the base ("0x", "0o", "0b", or a leading
// "0" for octal, digits optionally grouped by "_"), and decimal or
// hexadecimal floats.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvix::hcl1 {

// A signed 64-bit integer; nullopt on bad syntax or overflow.
std::optional<std::int64_t> ParseInt(std::string_view s);
// An unsigned 64-bit integer (no sign allowed); nullopt on bad syntax or overflow.
std::optional<std::uint64_t> ParseUint(std::string_view s);
// A 64-bit float; nullopt on bad syntax or overflow (underflow gives 0).
std::optional<double> ParseFloat(std::string_view s);

}  // namespace brenvix::hcl1
