// The configuration key table: every key of the process with its type, its
// default (as text, converted on reading), its environment names and the
// limits its value is held to at start-up. The variable named by the key in
// capitals is always tried first and is not listed here.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvix::settings {

enum class KeyType { kString, kBool, kInt, kUint16, kFloat64, kDuration, kStringSlice };

// What a value must be beyond its type, checked at start-up: a range of
// whole numbers (for durations, of nanoseconds). A port is named as such in
// the refusal.
struct Limits {
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  bool port = false;
};
inline constexpr Limits kAnyValue{};
inline constexpr Limits kPort{1, 65535, true};
inline constexpr Limits kPortOrZero{0, 65535, true};
// Durations that zero serves (it keeps the reader's default or has a
// meaning of its own); none may be negative.
inline constexpr Limits kZeroOrMore{0};
// Time-outs and waits: zero would end every wait at once.
inline constexpr Limits kPositive{1};
constexpr Limits Count(std::int64_t max) { return Limits{1, max}; }

// The largest worker and buffer counts accepted: each worker is a thread,
// each buffered key pair an RSA private key held in memory.
inline constexpr std::int64_t kMaxCacheWorkers = 512;
inline constexpr std::int64_t kMaxJWKSHTTPWorkers = 100;
inline constexpr std::int64_t kMaxKeygenWorkers = 64;
inline constexpr std::int64_t kMaxKeygenBufferSize = 10000;

struct KeyEntry {
  std::string_view key;
  KeyType type;
  // Absent: the key has no default.
  std::optional<std::string_view> default_value;
  std::vector<std::string_view> env_names;
  Limits limits = kAnyValue;
};

// All keys, in table order.
std::span<const KeyEntry> KeyTable();

// The entry for `key` (matched without regard to case), or nullptr.
const KeyEntry* FindKey(std::string_view key);

// The sections: every leading run of a key's names, dotted and lower-case
// ("server", "cache", "cache.api_key_hash"), in table order.
std::span<const std::string> Sections();

// Keys that other components read and reach for by name.
inline constexpr std::string_view kServerTokenAudience = "server.token_audience";
inline constexpr std::string_view kDefaultTokenAudience = "api.brenvix.com";

}  // namespace brenvix::settings
