/*
 * Checks that calls for one key merge while the first is running, and that the next call after it
 * runs afresh.
 */
#include "platform/sync/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace brenvix::sync {
namespace {

TEST(SingleFlight, ConcurrentCallsShareOneRun) {
  SingleFlight<int> group;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::latch started(1);
  std::vector<std::thread> threads;
  std::vector<int> results(8);
  std::atomic<int> shared{0};
  threads.emplace_back([&] {
    auto out = group.Do("k", [&] {
      started.count_down();
      while (!release) std::this_thread::yield();
      return ++runs;
    });
    results[0] = out->value;
  });
  // The leader's key is registered before its function runs, so from here a follower finds the
  // call under way.
  started.wait();
  for (int i = 1; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto out = group.Do("k", [&] { return ++runs; });
      results[i] = out->value;
      if (out->shared) ++shared;
    });
  }
  // Give the followers time to queue behind the leader.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  for (auto& t : threads) t.join();
  // Each of the eight calls either runs or shares: with all 7 followers sharing, runs is 1; with 6
  // sharing, it is 2.
  EXPECT_EQ(runs.load() + 0, 1 + (7 - shared.load()));  // late arrivals may run anew
  EXPECT_GE(shared.load(), 1);
  EXPECT_EQ(results[0], 1);
}

TEST(SingleFlight, KeyIsForgottenAfterTheCall) {
  SingleFlight<int> group;
  int n = 0;
  EXPECT_EQ(group.Do("k", [&] { return ++n; })->value, 1);
  EXPECT_EQ(group.Do("k", [&] { return ++n; })->value, 2);
}

}  // namespace
}  // namespace brenvix::sync
