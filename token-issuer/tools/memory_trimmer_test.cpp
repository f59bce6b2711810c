#include "token-issuer/tools/memory_trimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace brenvix::tools {
namespace {

using namespace std::chrono_literals;

// Once a period, never before it is due, and never after the trimmer is gone.
TEST(MemoryTrimmer, ReleasesOncePerPeriodUntilDestroyed) {
  FakeClock clock;
  std::atomic<int> released{0};
  std::optional<MemoryTrimmer> trimmer;
  trimmer.emplace(clock, 60s, [&] { ++released; });
  clock.Advance(59s);
  EXPECT_EQ(released.load(), 0);
  clock.Advance(1s);
  EXPECT_EQ(released.load(), 1);
  clock.Advance(60s);
  clock.Advance(60s);
  EXPECT_EQ(released.load(), 3);
  trimmer.reset();
  clock.Advance(10min);
  EXPECT_EQ(released.load(), 3);
}

}  // namespace
}  // namespace brenvix::tools
