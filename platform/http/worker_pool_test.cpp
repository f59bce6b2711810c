/*
 * Exercises the pool through real threads: draining on destruction, the choice of worker, and
 * survival of throwing tasks. The first two tests wait on the idle count first, because where
 * Submit sends a task depends on it.
 */
#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

namespace brenvix::http {
namespace {

// Spins without a time limit, so a count that is never reached hangs the test.
void AwaitIdle(const WorkerPool& pool, std::size_t n) {
  while (pool.idle() != n) std::this_thread::yield();
}

TEST(WorkerPool, TasksQueuedWhileEveryWorkerIsBusyRunBeforeThePoolEnds) {
  // Declared outside the block, so both outlive the workers, which the pool's destructor joins.
  std::atomic<int> ran{0};
  std::latch release(1);
  {
    WorkerPool pool(2);
    AwaitIdle(pool, 2);
    for (int i = 0; i < 2; ++i) {
      pool.Submit([&] {
        release.wait();
        ++ran;
      });
    }
    AwaitIdle(pool, 0);
    for (int i = 0; i < 10; ++i) pool.Submit([&] { ++ran; });
    release.count_down();
  }
  EXPECT_EQ(ran.load(), 12);
}

TEST(WorkerPool, TheWorkerThatWentIdleLastTakesTheNextTask) {
  WorkerPool pool(8);
  std::set<std::thread::id> seen;
  for (int i = 0; i < 20; ++i) {
    // The last worker fulfils its promise before it is back on the idle list; submitting earlier
    // could pick another.
    AwaitIdle(pool, 8);
    std::promise<std::thread::id> id;
    pool.Submit([&] { id.set_value(std::this_thread::get_id()); });
    seen.insert(id.get_future().get());
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(WorkerPool, ATaskThatThrowsLeavesItsWorkerServing) {
  WorkerPool pool(1);
  std::promise<void> done;
  pool.Submit([] { throw std::runtime_error("boom"); });
  pool.Submit([] { throw 7; });
  pool.Submit([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace brenvix::http
