// Instants as text: civil dates across the calendar's corners and the
// RFC 3339 forms with and without fraction and offset.
#include "platform/core/time_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

namespace brenvix::text {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(CivilFromUnixSeconds, CalendarCorners) {
  struct Case {
    std::int64_t unix_seconds;
    CivilTime want;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {951782400, {2000, 2, 29, 0, 0, 0}},      // leap day of a century leap year
      {4107542399, {2100, 2, 28, 23, 59, 59}},  // 2100 is no leap year
      {1772619330, {2026, 3, 4, 10, 15, 30}},
      {-62135596800, {1, 1, 1, 0, 0, 0}},
      {253402300799, {9999, 12, 31, 23, 59, 59}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    const CivilTime got = CivilFromUnixSeconds(c.unix_seconds);
    EXPECT_EQ(
        std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
        std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second));
  }
}

TEST(FormatRFC3339, WholeSecondsAndFractions) {
  struct Case {
    TimePoint t;
    bool with_fraction;
    std::string want;
  };
  const Case cases[] = {
      {TimePoint(seconds(0)), true, "1970-01-01T00:00:00Z"},
      {TimePoint(seconds(1800000000) + milliseconds(250)), true, "2027-01-15T08:00:00.25Z"},
      {TimePoint(seconds(1800000000) + milliseconds(250)), false, "2027-01-15T08:00:00Z"},
      // Before the epoch the second is rounded down, not towards zero.
      {TimePoint(seconds(-1) + nanoseconds(1)), true, "1969-12-31T23:59:59.000000001Z"},
      {TimePoint(nanoseconds(-1)), false, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.with_fraction), c.want);
  }
}

TEST(AppendRFC3339, ZoneOffsetsAndTheirPieces) {
  const UnixTime t = SplitUnixTime(TimePoint(seconds(1772619330) + milliseconds(500)));
  EXPECT_EQ(t.seconds, 1772619330);
  EXPECT_EQ(t.nanos, 500'000'000u);
  struct Case {
    std::int32_t offset;
    bool with_fraction;
    std::string want;
  };
  const Case cases[] = {
      {0, false, "2026-03-04T10:15:30Z"},
      {3600, true, "2026-03-04T11:15:30.5+01:00"},
      {-(5 * 3600 + 30 * 60), false, "2026-03-04T04:45:30-05:30"},
      {14 * 3600, false, "2026-03-05T00:15:30+14:00"},  // the date moves with the offset
  };
  for (const Case& c : cases) {
    std::string out = "at ";
    AppendRFC3339(out, t, c.offset, c.with_fraction);
    EXPECT_EQ(out, "at " + c.want);
  }

  std::string plain;
  AppendDateTime(plain, CivilFromUnixSeconds(t.seconds), ' ');
  AppendFraction(plain, 1234);
  plain += ' ';
  AppendZoneOffset(plain, -(9 * 3600 + 30 * 60), false);
  EXPECT_EQ(plain, "2026-03-04 10:15:30.000001234 -0930");

  // Four-digit years are written digit by digit; the others still read right.
  for (auto [secs, want] :
       {std::pair<std::int64_t, const char*>{253402300799, "9999-12-31T23:59:59"},
        {253402300800, "10000-01-01T00:00:00"},
        {-62135596800, "0001-01-01T00:00:00"},
        {-62167219201, "-001-12-31T23:59:59"}}) {
    std::string out;
    AppendDateTime(out, CivilFromUnixSeconds(secs), 'T');
    EXPECT_EQ(out, want);
  }
}

// Every value of every field, and the years at the ends of four digits, are
// written as zero-padded decimals; fields past two digits keep their last
// two, as no instant has them.
TEST(AppendDateTime, EveryFieldValue) {
  auto text = [](const CivilTime& c) {
    std::string out = "<";
    AppendDateTime(out, c, 'T');
    return out;
  };
  for (int v = 0; v < 100; ++v) {
    const std::string two = fmt::format("{:02}", v);
    EXPECT_EQ(text({2026, v, 4, 10, 15, 30}), "<2026-" + two + "-04T10:15:30");
    EXPECT_EQ(text({2026, 3, v, 10, 15, 30}), "<2026-03-" + two + "T10:15:30");
    EXPECT_EQ(text({2026, 3, 4, v, 15, 30}), "<2026-03-04T" + two + ":15:30");
    EXPECT_EQ(text({2026, 3, 4, 10, v, 30}), "<2026-03-04T10:" + two + ":30");
    EXPECT_EQ(text({2026, 3, 4, 10, 15, v}), "<2026-03-04T10:15:" + two);
  }
  for (std::int64_t year : {0, 1, 9, 10, 99, 100, 999, 1000, 1969, 1970, 2000, 9999}) {
    EXPECT_EQ(text({year, 1, 2, 3, 4, 5}), fmt::format("<{:04}-01-02T03:04:05", year));
  }
  EXPECT_EQ(text({2026, 123, 4, 10, 15, 30}), "<2026-23-04T10:15:30");
  EXPECT_EQ(text({2026, 3, 4, 10, 15, 1999}), "<2026-03-04T10:15:99");
}

}  // namespace
}  // namespace brenvix::text
