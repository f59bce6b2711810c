#include "platform/core/saturating.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/core/clock.h"
#include "platform/core/context.h"

namespace brenvix {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

TEST(Saturating, DurationSums) {
  struct Case {
    Duration a, b, sum, diff;
  };
  const Case cases[] = {
      {seconds(1), seconds(2), seconds(3), -seconds(1)},
      {kMax, nanoseconds(1), kMax, kMax - nanoseconds(1)},
      {kMax - seconds(1), seconds(10), kMax, kMax - seconds(11)},
      {kMin, -nanoseconds(1), kMin, kMin + nanoseconds(1)},
      {kMin, nanoseconds(1), kMin + nanoseconds(1), kMin},
      {-seconds(5), kMax, kMax - seconds(5), kMin},
      {seconds(5), kMin, kMin + seconds(5), kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a.count() << " " << c.b.count());
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum);
    EXPECT_EQ(SaturatingSub(c.a, c.b), c.diff);
  }
}

TEST(Saturating, TimePointsStickAtTheEndsOfTheRange) {
  const TimePoint now(seconds(1'700'000'000));
  // The durations the configuration allows at its limits: 2562047h and
  // 9223372036s both fit a duration but not a deadline counted from now.
  EXPECT_EQ(SaturatingAdd(now, Duration(hours(2562047))), TimePoint::max());
  EXPECT_EQ(SaturatingAdd(now, Duration(seconds(9223372036))), TimePoint::max());
  EXPECT_EQ(SaturatingAdd(now, Duration(seconds(5))), now + seconds(5));
  EXPECT_EQ(SaturatingAdd(TimePoint(-now.time_since_epoch()), kMin), TimePoint::min());
  EXPECT_EQ(SaturatingSub(TimePoint::max(), now), kMax - now.time_since_epoch());
  EXPECT_EQ(SaturatingSub(TimePoint::min(), now), kMin);
  EXPECT_EQ(SaturatingSub(now, TimePoint::min()), kMax);

  using Steady = std::chrono::steady_clock;
  const Steady::time_point s = Steady::now();
  EXPECT_EQ(SaturatingAdd(s, Steady::duration::max()), Steady::time_point::max());
}

// A time-out longer than the time left in the clock's range is no time-out
// at all: the context gets the furthest deadline and stays open.
TEST(Saturating, ContextsWithFarTimeoutsStayOpen) {
  FakeClock fake;
  for (Duration d : {Duration(hours(2562047)), Duration(seconds(9223372036)), kMax}) {
    CancelFunc cancel_fake, cancel_real;
    Context on_fake = Context::Background().WithTimeout(d, &cancel_fake, fake);
    Context on_real = Context::Background().WithTimeout(d, &cancel_real);
    fake.Advance(hours(24 * 365));
    EXPECT_FALSE(on_fake.Done());
    EXPECT_FALSE(on_real.Done());
    EXPECT_EQ(on_fake.Deadline(), TimePoint::max());
    cancel_fake();
    cancel_real();
  }
}

}  // namespace
}  // namespace brenvix
