#include "platform/core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace brenvix {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, FiresDueTimersInTimeOrderAndMovesNowToEach) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<std::pair<int, TimePoint>> fired;
  clock.AfterFunc(3s, [&] { fired.push_back({3, clock.Now()}); });
  clock.AfterFunc(1s, [&] { fired.push_back({1, clock.Now()}); });
  clock.AfterFunc(2s, [&] { fired.push_back({2, clock.Now()}); });
  clock.AfterFunc(2s, [&] { fired.push_back({22, clock.Now()}); });
  EXPECT_EQ(clock.PendingTimers(), 4u);

  clock.Advance(2s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(1, start + 1s));
  EXPECT_EQ(fired[1], std::make_pair(2, start + 2s));
  EXPECT_EQ(fired[2], std::make_pair(22, start + 2s));  // equal times: creation order
  EXPECT_EQ(clock.Now(), start + 2s);

  clock.Advance(10s);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[3], std::make_pair(3, start + 3s));
  EXPECT_EQ(clock.Now(), start + 12s);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, StopPreventsFiringOnlyOnce) {
  FakeClock clock;
  int n = 0;
  auto t = clock.AfterFunc(1s, [&] { ++n; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(2s);
  EXPECT_EQ(n, 0);

  auto fired = clock.AfterFunc(1s, [&] { ++n; });
  clock.Advance(1s);
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(fired->Stop());
}

TEST(FakeClock, TimerSetFromCallbackFiresInSameAdvanceWhenDue) {
  FakeClock clock;
  std::vector<int> order;
  clock.AfterFunc(1s, [&] {
    order.push_back(1);
    clock.AfterFunc(1s, [&] { order.push_back(2); });
    clock.AfterFunc(10s, [&] { order.push_back(3); });
  });
  clock.Advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClock, ZeroDurationRunsOnNextAdvanceNotInline) {
  FakeClock clock;
  bool ran = false;
  clock.AfterFunc(0s, [&] { ran = true; });
  clock.AfterFunc(-5s, [&] { ran = true; });
  EXPECT_FALSE(ran);
  clock.Advance(0s);
  EXPECT_TRUE(ran);
}

TEST(FakeClock, SetCanMoveBackwards) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  clock.Set(start - 1h);
  EXPECT_EQ(clock.Now(), start - 1h);
}

// A callback may hold what holds its timer: once the timer has stopped, or
// fired, nothing is kept alive through the handle.
TEST(Timers, AStoppedOrFiredTimerKeepsNoCallbackAlive) {
  struct Owner {
    std::shared_ptr<Timer> timer;
  };
  FakeClock fake;
  Clock* clocks[] = {&fake, &SystemClock()};
  for (Clock* clock : clocks) {
    for (bool fire : {false, true}) {
      auto owner = std::make_shared<Owner>();
      std::weak_ptr<Owner> alive = owner;
      std::promise<void> ran;
      const Duration d = fire ? Duration::zero() : Duration(std::chrono::hours(1));
      owner->timer = clock->AfterFunc(d, [owner, &ran] { ran.set_value(); });
      if (fire) {
        if (clock == &fake) fake.Advance(0s);
        ran.get_future().wait();
      } else {
        EXPECT_TRUE(owner->timer->Stop());
      }
      owner.reset();
      // The system clock's thread lets go of a fired callback just after it
      // ran, before it runs the next one.
      if (fire && clock == &SystemClock()) {
        std::promise<void> next;
        clock->AfterFunc(Duration::zero(), [&next] { next.set_value(); });
        next.get_future().wait();
      }
      EXPECT_TRUE(alive.expired()) << (clock == &fake ? "fake" : "system") << " fire=" << fire;
    }
  }
}

TEST(SystemClock, TimersFireAndStop) {
  Clock& clock = SystemClock();
  // The clock's thread is held in a callback while the timer to stop is
  // made and stopped, so that it cannot have fired first however slow the
  // machine; its time has passed when the later one fires.
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  clock.AfterFunc(0ms, [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  std::atomic<int> stopped_runs{0};
  auto stopped = clock.AfterFunc(1ms, [&] { ++stopped_runs; });
  EXPECT_TRUE(stopped->Stop());
  release.set_value();
  std::promise<void> p;
  clock.AfterFunc(10ms, [&] { p.set_value(); });
  EXPECT_EQ(p.get_future().wait_for(1min), std::future_status::ready);
  EXPECT_EQ(stopped_runs.load(), 0);
  auto now = clock.Now();
  EXPECT_TRUE(clock.SleepFor(2ms).has_value());
  EXPECT_GE(clock.Now() - now, 2ms);
}

TEST(SystemClock, EarlierTimerAddedLaterWakesTheThread) {
  Clock& clock = SystemClock();
  auto late = clock.AfterFunc(1h, [] {});
  std::promise<void> p;
  clock.AfterFunc(1ms, [&] { p.set_value(); });
  EXPECT_EQ(p.get_future().wait_for(1min), std::future_status::ready);
  EXPECT_TRUE(late->Stop());
}

}  // namespace
}  // namespace brenvix
