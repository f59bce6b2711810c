/*
 * Turns the caching headers of an HTTP answer into a bounded wait. NextFetchDelay joins the
 * Cache-Control lines for ParseMaxAge, turns to Expires only when that yields nothing, and clamps
 * what it found. No state is kept and the current time is an argument, so equal inputs give equal
 * waits.
 */
#include "platform/jwks/refresh.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "platform/core/text.h"

namespace brenvix::jwks {

std::optional<Duration> ParseMaxAge(std::string_view cache_control) {
  while (!cache_control.empty()) {
    std::size_t comma = cache_control.find(',');
    std::string_view directive = text::TrimBlanks(cache_control.substr(0, comma));
    // Advanced before the directive is examined, so that either `continue` below moves on; without
    // a comma the rest becomes empty and ends the loop.
    cache_control =
        comma == std::string_view::npos ? std::string_view() : cache_control.substr(comma + 1);
    std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) continue;
    if (!httpclient::EqualFold(text::TrimBlanks(directive.substr(0, eq)), "max-age")) continue;
    std::string_view value = text::TrimBlanks(directive.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // The first max-age decides: "max-age=x, max-age=60" gives nullopt, not 60.
      return std::nullopt;
    }
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Too large to count: as long as anything may be, the maximum bounds it.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    // On overflow from_chars leaves `seconds` at 0, so the error code must be tested too.
    if (ec == std::errc::result_out_of_range || seconds > kMaxSeconds) seconds = kMaxSeconds;
    return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

Duration NextFetchDelay(const httpclient::Headers& headers, TimePoint now, Duration min,
                        Duration max) {
  // std::clamp is undefined when its upper bound is below its lower one.
  if (max < min) max = min;
  std::optional<Duration> wait;
  if (auto values = headers.Values("Cache-Control"); !values.empty()) {
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty()) joined += ',';
      joined += v;
    }
    wait = ParseMaxAge(joined);
  }
  if (!wait) {
    if (auto expires = headers.Get("Expires")) {
      // A date already past gives a negative wait, which the clamp raises to `min`.
      if (auto at = ParseHttpDate(*expires)) wait = *at - now;
    }
  }
  if (!wait) return min;
  return std::clamp(*wait, min, max);
}

}  // namespace brenvix::jwks
