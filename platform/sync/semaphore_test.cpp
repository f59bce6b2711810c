#include "platform/sync/semaphore.h"

#include <gtest/gtest.h>

#include <thread>

namespace brenvix::sync {
namespace {

TEST(WeightedSemaphore, AcquireReleaseAndTry) {
  WeightedSemaphore sem(2);
  ASSERT_TRUE(sem.Acquire(Context::Background()).has_value());
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(WeightedSemaphore, WaitEndsWithTheContext) {
  WeightedSemaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  CancelFunc cancel;
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(50), &cancel);
  auto st = sem.Acquire(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrContextDeadlineExceeded()));
  cancel();
  // The abandoned wait left no reservation behind.
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(WeightedSemaphore, EndedContextOnAFullSemaphoreFailsAtOnce) {
  WeightedSemaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  cancel();
  auto st = sem.Acquire(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrContextCanceled()));
  // Free capacity is still granted to an ended context, and nothing is left
  // queued by the failed wait.
  sem.Release();
  EXPECT_TRUE(sem.Acquire(ctx).has_value());
}

TEST(WeightedSemaphore, ContextEndingWhileTheWaitEndsDoesNotDeadlock) {
  // The context's callback and the waiter's unsubscribe meet on two locks;
  // many short waits make them cross.
  WeightedSemaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  for (int i = 0; i < 200; ++i) {
    CancelFunc cancel;
    Context ctx = Context::Background().WithCancel(&cancel);
    std::thread t([&] { cancel(); });
    auto st = sem.Acquire(ctx);
    t.join();
    EXPECT_FALSE(st.has_value());
  }
}

TEST(WeightedSemaphore, ZeroSizeNeverGrants) {
  WeightedSemaphore sem(0);
  EXPECT_FALSE(sem.TryAcquire());
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto st = sem.Acquire(ctx);
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrContextCanceled()));
}

TEST(WeightedSemaphore, ReleaseWakesWaiterInOrder) {
  WeightedSemaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  std::atomic<bool> got{false};
  std::thread t([&] {
    ASSERT_TRUE(sem.Acquire(Context::Background()).has_value());
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  EXPECT_FALSE(sem.TryAcquire());  // a waiter is queued ahead
  sem.Release();
  t.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace brenvix::sync
