#include "platform/sync/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/testing/thread_exit_mark.h"

namespace brenvix::sync {
namespace {

TEST(WorkerThreadsTest, DestructorWaitsForRunningThreads) {
  std::atomic<int> done{0};
  {
    WorkerThreads threads;
    for (int i = 0; i < 4; ++i) {
      threads.Spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(done.load(), 4);
}

TEST(WorkerThreadsTest, ThreadThatDropsItsOwnerIsNotWaitedFor) {
  auto owner = std::make_shared<WorkerThreads>();
  std::promise<void> dropped;
  auto* raw = owner.get();
  auto held = std::make_shared<std::shared_ptr<WorkerThreads>>(std::move(owner));
  raw->Spawn([held, &dropped] {
    held->reset();  // the owner goes away from inside its own thread
    dropped.set_value();
  });
  EXPECT_EQ(dropped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// An owner whose last reference is the one its own thread holds.
struct Owner {
  WorkerThreads threads;
  std::promise<void> gone;
  ~Owner() {
    threads.JoinAll();
    gone.set_value();
  }
};

TEST(WorkerThreadsTest, ThreadHoldingTheLastReferenceToItsOwnerIsNotWaitedFor) {
  std::promise<void> go;
  std::shared_future<void> go_now = go.get_future().share();
  std::future<void> gone;
  {
    auto owner = std::make_shared<Owner>();
    gone = owner->gone.get_future();
    owner->threads.Spawn([owner, go_now] { go_now.wait(); });
  }
  go.set_value();
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Kept threads take the next jobs, and JoinAll still ends every thread, the
// idle ones included, before it returns.
TEST(WorkerThreadsTest, IdleThreadTakesTheNextJobAndJoinAllEndsIt) {
  std::atomic<bool> exited{false};
  std::thread::id first;
  std::thread::id second;
  {
    WorkerThreads threads(1);
    std::promise<void> ran;
    threads.Spawn([&] {
      thread_local testsupport::ThreadExitMark mark;
      mark.exited = &exited;
      first = std::this_thread::get_id();
      ran.set_value();
    });
    ran.get_future().wait();
    // Once the first thread is parked, the next job is its.
    threads.TestWaitIdle(1);
    std::promise<std::thread::id> id;
    threads.Spawn([&] { id.set_value(std::this_thread::get_id()); });
    second = id.get_future().get();
    EXPECT_EQ(second, first);
    EXPECT_FALSE(exited.load());
    threads.JoinAll();
    EXPECT_TRUE(exited.load());
    // Spawning after JoinAll starts threads again.
    std::promise<void> again;
    threads.Spawn([&] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
}

TEST(WorkerThreadsTest, DestructorWaitsForBusyAndIdleThreads) {
  std::atomic<int> done{0};
  std::atomic<bool> exited{false};
  {
    WorkerThreads threads(2);
    threads.Spawn([&] {
      thread_local testsupport::ThreadExitMark mark;
      mark.exited = &exited;
    });
    for (int i = 0; i < 4; ++i) {
      threads.Spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(done.load(), 4);
  EXPECT_TRUE(exited.load());
}

}  // namespace
}  // namespace brenvix::sync
