/*
 * Checks how contexts end, what reason they report and when their callbacks run. Ending a context
 * runs its callbacks in the thread that ends it, and derived contexts hang on as such callbacks,
 * so assertions can follow a cancel directly without waiting. Deadline tests mostly pass a
 * FakeClock, whose timers fire inside Advance, and count pending timers to show that none is left
 * behind. Tests that block in WaitFor or race threads run in real time, with long timeouts only as
 * upper bounds.
 */
#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace brenvix {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  bool ran = false;
  auto sub = bg.OnDone([&] { ran = true; });
  // With no cancellation state to wait on, this is a plain sleep that succeeds.
  EXPECT_TRUE(bg.WaitFor(1ms).has_value());
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsChildrenNotParents) {
  CancelFunc cancel_parent, cancel_child;
  Context parent = Context::Background().WithCancel(&cancel_parent);
  Context child = parent.WithCancel(&cancel_child);
  // The value context shares the child's state, while WithCancel adds a linked state of its own,
  // so the child's end has to travel through that link to get here.
  Context grandchild = child.WithValue("k", 1).WithCancel(nullptr);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrContextCanceled()));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");

  cancel_child();  // again: nothing
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  CancelFunc cancel;
  Context parent = Context::Background().WithCancel(&cancel);
  cancel();
  // An ended parent refuses new registrations, so the child is ended during its creation with the
  // parent's reason.
  Context child = parent.WithCancel(nullptr);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrContextCanceled()));
}

TEST(Context, DeadlineFiresOnTheClockAndKeepsTheEarlier) {
  FakeClock clock;
  CancelFunc cancel;
  Context ctx = Context::Background().WithTimeout(10s, &cancel, clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 10s);

  // The parent's 10s comes before 1h, so this child gets no timer; it ends through the parent link
  // and takes over the parent's deadline error.
  Context later = ctx.WithTimeout(1h, nullptr, clock);
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline());
  Context sooner = ctx.WithTimeout(5s, nullptr, clock);
  EXPECT_EQ(*sooner.Deadline(), clock.Now() + 5s);

  clock.Advance(5s);
  EXPECT_TRUE(sooner.Done());
  EXPECT_TRUE(sooner.Err()->Is(ErrContextDeadlineExceeded()));
  EXPECT_FALSE(ctx.Done());

  clock.Advance(5s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(later.Done());
  EXPECT_EQ(later.Err()->Message(), "context deadline exceeded");
}

TEST(Context, PastDeadlineEndsAtOnceAndCancelStopsTheTimer) {
  FakeClock clock;
  Context past = Context::Background().WithDeadline(clock.Now() - 1s, nullptr, clock);
  EXPECT_TRUE(past.Err()->Is(ErrContextDeadlineExceeded()));
  // The time left is -1s, so the context is ended directly and no timer is made.
  EXPECT_EQ(clock.PendingTimers(), 0u);

  CancelFunc cancel;
  Context ctx = Context::Background().WithTimeout(1s, &cancel, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(2s);
  EXPECT_TRUE(ctx.Err()->Is(ErrContextCanceled()));  // the first reason stays
}

TEST(Context, DeadlineWithoutTimerEndsOnlyWithItsParentUnlessAlreadyPast) {
  FakeClock clock;
  CancelFunc cancel;
  Context parent = Context::Background().WithTimeout(10s, &cancel, clock);
  Context sooner = parent.WithDeadlineNoTimer(clock.Now() + 5s, clock);
  Context later = parent.WithDeadlineNoTimer(clock.Now() + 1h, clock);
  // Unlike the two above, which share the parent's state, this one has its own, already ended, so
  // the later cancel cannot change its reason.
  Context past = parent.WithDeadlineNoTimer(clock.Now() - 1s, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);  // the parent's own
  EXPECT_EQ(*sooner.Deadline(), clock.Now() + 5s);
  EXPECT_EQ(*later.Deadline(), *parent.Deadline());
  EXPECT_TRUE(past.Err()->Is(ErrContextDeadlineExceeded()));

  // Six seconds is past the 5s deadline but short of the parent's 10s timer.
  clock.Advance(6s);
  EXPECT_FALSE(sooner.Done());  // its deadline is there to be read
  cancel();
  EXPECT_TRUE(sooner.Err()->Is(ErrContextCanceled()));
  EXPECT_TRUE(later.Err()->Is(ErrContextCanceled()));
  EXPECT_TRUE(past.Err()->Is(ErrContextDeadlineExceeded()));
}

TEST(Context, DroppedContextReleasesItsTimerAndParentLink) {
  FakeClock clock;
  CancelFunc cancel_parent;
  Context parent = Context::Background().WithCancel(&cancel_parent);
  { Context ctx = parent.WithTimeout(1s, nullptr, clock); }
  // The timer's callback holds the state only weakly, so dropping the last handle destroys the
  // state, which stops the timer and leaves the parent's list.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancel_parent();  // no dangling child callback
}

TEST(Context, ValuesWalkTowardsTheRootAndShadow) {
  Context a = Context::Background().WithValue("x-request-id", std::string("r1"));
  Context b = a.WithValue("other", 7).WithCancel(nullptr);
  Context c = b.WithValue("x-request-id", std::string("r2"));
  ASSERT_NE(b.ValueAs<std::string>("x-request-id"), nullptr);
  EXPECT_EQ(*b.ValueAs<std::string>("x-request-id"), "r1");
  EXPECT_EQ(*c.ValueAs<std::string>("x-request-id"), "r2");
  EXPECT_EQ(*c.ValueAs<int>("other"), 7);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing.
  EXPECT_EQ(c.ValueAs<std::string>("other"), nullptr);  // wrong type
  EXPECT_EQ(c.Value("missing"), nullptr);
}

TEST(Context, ValueContextSharesItsParentsEnd) {
  CancelFunc cancel;
  Context parent = Context::Background().WithCancel(&cancel);
  Context v = parent.WithValue("k", 1);
  int runs = 0;
  auto sub = v.OnDone([&] { ++runs; });
  cancel();
  EXPECT_TRUE(v.Done());
  EXPECT_EQ(runs, 1);
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnsubscribe) {
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  int kept = 0, dropped = 0;
  auto sub = ctx.OnDone([&] { ++kept; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, CallbackMayDropItsOwnSubscriptionOrOwnContexts) {
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  auto sub = std::make_unique<Context::Subscription>();
  int runs = 0;
  *sub = ctx.OnDone([&] {
    ++runs;
    // Destroying the handle takes the slot's lock again on the thread already running the
    // callback, which works because that lock is recursive.
    sub.reset();
  });
  Context held = ctx.WithCancel(nullptr);
  // The callback owns a context derived from the one it is registered on, so the two keep each
  // other alive until cancel or the handle's destruction takes the callback off the list.
  auto sub2 = ctx.OnDone([held] { (void)held.Done(); });
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sub, nullptr);
}

TEST(Context, UnsubscribeWaitsForARunningCallback) {
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  std::atomic<bool> started{false}, finished{false};
  auto sub = std::make_unique<Context::Subscription>(ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread t([&] { cancel(); });
  while (!started) std::this_thread::yield();
  // The callback has started, so it holds the slot's lock and the handle's destructor must wait
  // for it; returning early would leave finished false.
  sub.reset();
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  EXPECT_TRUE(ctx.WaitFor(1ms).has_value());
  std::thread t([&] { cancel(); });
  // The cancel may come before or during this wait; the done flag is checked before sleeping, so
  // neither order loses the wake-up.
  Status ended = ctx.WaitFor(5s);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(ErrContextCanceled()));
  t.join();
}

TEST(Context, SystemClockDeadlineEndsTheContext) {
  Context ctx = Context::Background().WithTimeout(5ms, nullptr);
  // WaitFor does not look at the deadline itself; the clock's timer thread ends the context and
  // wakes it.
  Status ended = ctx.WaitFor(5s);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(ErrContextDeadlineExceeded()));
  EXPECT_TRUE(ctx.Err()->Is(ErrContextDeadlineExceeded()));
}

TEST(Context, ConcurrentCancelsAndSubscriptions) {
  for (int round = 0; round < 50; ++round) {
    CancelFunc cancel;
    Context root = Context::Background().WithCancel(&cancel);
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 20; ++j) {
          Context c = root.WithCancel(nullptr);
          auto sub = c.OnDone([&] { ++runs; });
          // Each thread cancels in its eleventh pass and only the first call takes effect. The
          // nine passes after it create children that are already ended, so their callbacks run
          // inline, at least 36 in all; the exact total depends on timing and is not asserted.
          if (j == 10) cancel();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(root.Done());
  }
}

}  // namespace
}  // namespace brenvix
