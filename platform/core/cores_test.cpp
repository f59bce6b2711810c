#include "platform/core/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace brenvix {
namespace {

// A thread held to one core counts one, whatever the machine has.
TEST(UsableCores, FollowTheAffinityMask) {
  std::size_t all = UsableCores();
  EXPECT_GE(all, 1u);
  std::size_t pinned = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    pinned = UsableCores();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(UsableCores(), all);
}

}  // namespace
}  // namespace brenvix
