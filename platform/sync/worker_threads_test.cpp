#include "platform/sync/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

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

}  // namespace
}  // namespace brenvix::sync
