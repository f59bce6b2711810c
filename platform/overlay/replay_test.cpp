/*
 * Feeds sequences of counters to a ReplayFilter and checks the verdict on each, including the
 * window's edge, large jumps and the top of the range.
 */
#include "platform/overlay/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenvix::overlay::wg {
namespace {

TEST(ReplayFilter, Sequences) {
  constexpr std::uint64_t W = ReplayFilter::kWindow;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // Step order matters, since an accepted counter changes the filter. In the reused block case, 64
  // + 128 * 64 = 8256 is in block 129, which shares slot 1 with block 1, where 64 was marked.
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"in order, then a repeat", {{0, true}, {1, true}, {2, true}, {1, false}, {0, false}}},
      {"out of order within the window", {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}}},
      {"the window's lower edge", {{W + 10, true}, {10, true}, {9, false}, {11, true}}},
      {"a jump past the whole ring clears it",
       {{1, true}, {200000, true}, {1, false}, {200000 - W, true}, {200000, false}}},
      {"counters wrapped onto a reused block are new",
       {{64, true}, {64 + 128 * 64, true}, {64 + 128 * 64 - 1, true}, {64, false}}},
      {"the end of the counter space",
       {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~0ull, false}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    ReplayFilter f;
    for (const Step& s : steps) EXPECT_EQ(f.Accept(s.counter), s.accepted) << s.counter;
  }
}

}  // namespace
}  // namespace brenvix::overlay::wg
