// The configuration key table: every key of the process with its type, its
// default (as text, converted on reading) and its environment names. The
// variable named by the key in capitals is always tried first and is not
// listed here.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brenvix::settings {

enum class KeyType { kString, kBool, kInt, kUint16, kFloat64, kDuration, kStringSlice };

struct KeyEntry {
  std::string_view key;
  KeyType type;
  // Absent: the key has no default.
  std::optional<std::string_view> default_value;
  std::vector<std::string_view> env_names;
};

// All keys, in table order.
std::span<const KeyEntry> KeyTable();

// The entry for `key` (matched without regard to case), or nullptr.
const KeyEntry* FindKey(std::string_view key);

// Keys that other components read and reach for by name.
inline constexpr std::string_view kServerTokenAudience = "server.token_audience";
inline constexpr std::string_view kDefaultTokenAudience = "api.brenvix.com";

}  // namespace brenvix::settings
