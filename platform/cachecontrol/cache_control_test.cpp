/*
 * Runs ParseResponse over tables of accepted and refused headers, printing the header on failure
 * so the row can be found.
 */
#include "platform/cachecontrol/cache_control.h"

#include <gtest/gtest.h>

namespace brenvix::cachecontrol {
namespace {

TEST(CacheControl, MaxAgeTable) {
  struct Case {
    const char* header;
    std::optional<std::int32_t> max_age;
  };
  // Covers case folding, a quoted number, clamping, repeated directives and stray commas.
  const Case cases[] = {
      {"max-age=300", 300},
      {"public, max-age=0", 0},
      {"no-cache", std::nullopt},
      {"", std::nullopt},
      {"MAX-AGE=5, must-revalidate", 5},
      {"max-age=\"60\"", 60},
      {"max-age=99999999999", 2147483647},
      {"max-age=1, max-age=2", 1},
      {" , max-age=7 ,", 7},
  };
  for (const auto& c : cases) {
    auto r = ParseResponse(c.header);
    ASSERT_TRUE(r) << c.header << ": " << r.error().Message();
    EXPECT_EQ(r->max_age, c.max_age) << c.header;
  }
}

TEST(CacheControl, Refusals) {
  // "-1" is read as a value and fails on its digits, whereas "=5" has no name at all.
  for (const char* bad : {"max-age=abc", "max-age=", "max-age=-1", "max-age=\"5", "a b", "=5"}) {
    EXPECT_FALSE(ParseResponse(bad)) << bad;
  }
}

}  // namespace
}  // namespace brenvix::cachecontrol
