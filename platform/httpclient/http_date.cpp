#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "platform/core/text.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::httpclient {

std::optional<TimePoint> ParseHttpDate(std::string_view value) {
  std::string s(text::TrimBlanks(value));
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    std::int64_t t = timegm(&tm);
    // Far dates saturate instead of overflowing the nanosecond count.
    constexpr std::int64_t kLimit = std::numeric_limits<Duration::rep>::max() / 1'000'000'000 / 2;
    t = std::clamp<std::int64_t>(t, -kLimit, kLimit);
    return TimePoint(std::chrono::seconds(t));
  }
  return std::nullopt;
}

}  // namespace brenvix::httpclient
