/*
 * Pins how Time turns RFC 3339 text into an instant plus a UTC offset and back again. Parse and
 * Format are checked as a round trip, while times built by FromUnix, FromCivil and FromTimePoint
 * are checked through accessors, comparison or Format. Two times can name one instant and still
 * differ, so the tests separate Equal from ==. Parse and Format return a result that may hold an
 * error, so a value is taken from it only where success is expected.
 */
#include "client/xrm/core/time.h"

#include <gtest/gtest.h>

namespace xrm {
namespace {

TEST(TimeTest, ZeroValueIsYearOneUtc) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.Format().value(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Parse("0001-01-01T00:00:00Z").value(), t);
}

TEST(TimeTest, ParseThenFormatKeepsOffsetAndTrimsFraction) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Up to nine fraction digits survive and trailing zeros go, so .120 becomes .12 and .000000000
  // vanishes with its point. An offset of -00:00 comes back as Z.
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.120Z", "2024-05-06T07:08:09.12Z"},
      {"2024-05-06T07:08:09.000000000Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.123456789+05:30", "2024-05-06T07:08:09.123456789+05:30"},
      {"2024-05-06T07:08:09.1234567891234-01:00", "2024-05-06T07:08:09.123456789-01:00"},
      {"2024-02-29T23:59:59-00:00", "2024-02-29T23:59:59Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Format().value(), c.out) << c.in;
  }
}

TEST(TimeTest, ParseRefusesWhatIsNotRfc3339) {
  for (const char* in :
       {"", "2024-05-06", "2024-05-06 07:08:09Z", "2024-05-06t07:08:09Z", "2024-05-06T07:08:09z",
        "2024-05-06T07:08:09", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-05-06T24:00:00Z", "2024-05-06T07:60:00Z", "2024-05-06T07:08:60Z",
        "2024-05-06T07:08:09.Z", "2024-05-06T07:08:09+0530", "2024-05-06T07:08:09+24:00",
        "2024-05-06T07:08:09Zjunk", "+2024-05-06T07:08:09Z"}) {
    EXPECT_FALSE(Time::Parse(in).has_value()) << in;
  }
}

TEST(TimeTest, InstantAndOffsetAreKeptApart) {
  Time a = Time::Parse("2024-05-06T07:08:09+02:00").value();
  Time b = Time::Parse("2024-05-06T05:08:09Z").value();
  EXPECT_TRUE(a.Equal(b));
  // 07:08:09 at +02:00 is 05:08:09 UTC, so Equal holds, but == also compares the offset.
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Unix(), b.Unix());
  EXPECT_EQ(a.OffsetSeconds(), 7200);
  EXPECT_EQ(Time::FromTimePoint(a.ToTimePoint(), 7200), a);
}

TEST(TimeTest, YearsOutsideFourDigitsCannotBeWritten) {
  EXPECT_FALSE(Time::FromCivil(10000, 1, 1, 0, 0, 0).Format().has_value());
  EXPECT_FALSE(Time::FromCivil(-1, 12, 31, 23, 0, 0).Format().has_value());
  // The year counts in the time's own offset.
  EXPECT_TRUE(Time::FromCivil(0, 1, 1, 0, 30, 0, 0, 3600).Format().has_value());
  EXPECT_FALSE(Time::FromCivil(0, 1, 1, 0, 30, 0, 0, 3600).Equal(Time()));
}

TEST(TimeTest, FromUnixNormalisesNanoseconds) {
  // One nanosecond before second 10 is second 9 plus 999,999,999, which keeps the nanosecond part
  // non-negative.
  Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanosecond(), 999'999'999);
  EXPECT_EQ(t.Format().value(), "1970-01-01T00:00:09.999999999Z");
}

}  // namespace
}  // namespace xrm
