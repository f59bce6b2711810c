/*
 * Checks the parsing of max-age and of HTTP dates on their own, then the choice and clamping that
 * NextFetchDelay builds on them. The cases are mostly table rows run in a loop, and time is a
 * fixed instant rather than a clock, so the expected waits are exact.
 */
#include "platform/jwks/refresh.h"

#include <gtest/gtest.h>

namespace brenvix::jwks {
namespace {

using namespace std::chrono_literals;

TEST(ParseMaxAge, Directives) {
  struct Case {
    std::string_view header;
    std::optional<Duration> want;
  };
  // The rows "-1" and "1.5" depend on the digits-only check: from_chars alone would accept the
  // first and read 1 from the second.
  const Case cases[] = {
      {"max-age=300", 300s},
      {"public, max-age=60, must-revalidate", 60s},
      {"Max-Age=7", 7s},
      {"max-age=\"42\"", 42s},
      {"  max-age = 5 ", 5s},
      {"no-cache", std::nullopt},
      {"", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age=-1", std::nullopt},
      {"max-age=1.5", std::nullopt},
      {"s-maxage=9", std::nullopt},
      // Saturates rather than overflowing the nanosecond count.
      {"max-age=99999999999999999999999", std::chrono::seconds(9'223'372'036)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMaxAge(c.header), c.want) << c.header;
}

TEST(ParseHttpDate, ThreeForms) {
  const TimePoint want(std::chrono::seconds(784111777));  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), want);
  // Unreadable as a date, so as an Expires value it leaves NextFetchDelay with `min`.
  EXPECT_FALSE(ParseHttpDate("0"));
  EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
  // Only presence is checked, since 64-bit nanoseconds counted from 1970 end in the year 2262.
  EXPECT_TRUE(ParseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"));  // saturates, no overflow
}

TEST(NextFetchDelay, ClampedBetweenMinAndMax) {
  const TimePoint now(std::chrono::seconds(784111777));
  // As bounds of 300 s and 900 s, these raise max-age=60 to 300 s, lower 3600 to 900 s and let 600
  // through.
  const Duration min = 5min, max = 15min;
  struct Case {
    httpclient::Headers headers;
    Duration want;
  };
  // Expires rows count from 08:49:37: 08:59:37 is 600 s ahead, 09:49:37 is 3600 s and is cut to
  // 900 s, and 08:00:00 is -2977 s and becomes 300 s.
  const Case cases[] = {
      {{{"Cache-Control", "max-age=60"}}, min},
      {{{"Cache-Control", "max-age=3600"}}, max},
      {{{"Cache-Control", "max-age=600"}}, 600s},
      // max-age wins over Expires.
      {{{"Cache-Control", "max-age=600"}, {"Expires", "Sun, 06 Nov 1994 09:49:37 GMT"}}, 600s},
      {{{"Expires", "Sun, 06 Nov 1994 08:59:37 GMT"}}, 10min},
      {{{"Expires", "Sun, 06 Nov 1994 09:49:37 GMT"}}, max},
      {{{"Expires", "Sun, 06 Nov 1994 08:00:00 GMT"}}, min},  // already past
      {{{"Expires", "not a date"}}, min},
      // A Cache-Control without max-age leaves Expires to decide.
      {{{"Cache-Control", "public"}, {"Expires", "Sun, 06 Nov 1994 08:59:37 GMT"}}, 10min},
      // Directives split over two header lines.
      {{{"Cache-Control", "public"}, {"Cache-Control", "max-age=420"}}, 420s},
      {{}, min},
  };
  for (const auto& c : cases) {
    // Spells out the row's headers, so that a failure inside the loop shows which case it was.
    std::string desc;
    for (const auto& h : c.headers.lines()) desc += h.name + ": " + h.value + "; ";
    EXPECT_EQ(NextFetchDelay(c.headers, now, min, max), c.want) << desc;
  }
  // A maximum below the minimum counts as the minimum.
  EXPECT_EQ(NextFetchDelay({{"Cache-Control", "max-age=3600"}}, now, 10min, 1min), 10min);
}

}  // namespace
}  // namespace brenvix::jwks
