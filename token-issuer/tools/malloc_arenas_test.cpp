#include "token-issuer/tools/malloc_arenas.h"

#include <gtest/gtest.h>

namespace brenvix::tools {
namespace {

// The bound follows the cores it is given; an operator's own bound, in
// either of glibc's spellings, is left in force.
TEST(ArenaBound, FollowsTheCoresUnlessTheOperatorSetsOne) {
  const struct {
    std::size_t cores;
    std::string_view arena_max, tunables;
    std::size_t want;
  } cases[] = {
      {1, "", "", kArenasPerCore},
      {6, "", "", 6 * kArenasPerCore},
      {0, "", "", kArenasPerCore},
      {6, "2", "", 0},
      {6, "", "glibc.malloc.arena_max=2", 0},
      {6, "", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1", 0},
      {6, "", "glibc.malloc.tcache_count=0", 6 * kArenasPerCore},
      {6, "", "glibc.malloc.arena_test=2", 6 * kArenasPerCore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " " << c.arena_max << " " << c.tunables);
    EXPECT_EQ(ArenaBound(c.cores, c.arena_max, c.tunables), c.want);
  }
}

}  // namespace
}  // namespace brenvix::tools
