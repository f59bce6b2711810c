/*
 * Checks formatting and parsing against tables of fixed text, then one against the other. The
 * tables lean on borders: where the unit changes, where int64 ends, and where a number or unit is
 * absent. Error texts are compared whole, so rewording a parser message breaks these tests.
 */
#include "platform/core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace brenvix {
namespace {

using namespace std::chrono_literals;

// 999ns and 1us sit on either side of a unit change; 1h keeps its zero minutes and seconds, and
// 25h does not roll over into days.
TEST(FormatDuration, ShortestFormPerMagnitude) {
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},
      {10ns, "10ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {250us, "250\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {1001us, "1.001ms"},
      {3500ms, "3.5s"},
      {1s, "1s"},
      {59s, "59s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {25h, "25h0m0s"},
      {1s + 1ns, "1.000000001s"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
      {-10ns, "-10ns"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

// The minimum's magnitude is one nanosecond above the maximum, so the texts differ only in the
// sign and the last digit.
TEST(FormatDuration, ExtremesDoNotOverflow) {
  EXPECT_EQ(FormatDuration(Duration(std::numeric_limits<std::int64_t>::max())),
            "2562047h47m16.854775807s");
  EXPECT_EQ(FormatDuration(Duration(std::numeric_limits<std::int64_t>::min())),
            "-2562047h47m16.854775808s");
}

// The long run of zeros after 0.1 has more digits than the parser keeps, yet must still give six
// minutes.
TEST(ParseDuration, AcceptsUnitsSignsAndFractions) {
  const std::pair<const char*, Duration> cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"2h45m", 2h + 45min},
      {"1m30s", 90s},
      {"1.5ms", 1500us},
      {"250\u00b5s", 250us},
      {"250\u03bcs", 250us},
      {"250us", 250us},
      {"10ns", 10ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
      {"0.100000000000000000000h", 6min},
  };
  for (auto [text, want] : cases) {
    auto got = ParseDuration(text);
    // Ends the test on failure, as *got may be read only when a value is present.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
}

// The 1s with a trailing space fails as an unknown unit, since a unit runs up to the next digit or
// point. 2^63 ns fails here because it has no minus.
TEST(ParseDuration, RejectsMalformedAndOverflowingText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"--1s", "time: invalid duration \"--1s\""},
  };
  for (auto [text, msg] : cases) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), msg);
  }
}

// The formatter writes at most nine fraction digits, so the parser's scale divides the unit evenly
// and no nanosecond is lost.
TEST(ParseDuration, RoundTripsFormattedText) {
  for (Duration d :
       {Duration(1), Duration(1234567), Duration(-987654321012), Duration(3600000000001)}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace brenvix
