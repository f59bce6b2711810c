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

}  // namespace
}  // namespace brenvix::sync
