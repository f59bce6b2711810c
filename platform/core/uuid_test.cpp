#include "platform/core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace brenvix {
namespace {

TEST(NewUUID, CanonicalVersion4FormAndDistinct) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomBytes, FillsLargeBuffersWithoutZeroRuns) {
  std::vector<std::byte> buf(1 << 16);
  RandomBytes(buf);
  // A missed fill would leave zeros; 64 KiB of random bytes holds ~256 of them.
  const auto zeros = std::count(buf.begin(), buf.end(), std::byte{0});
  EXPECT_LT(zeros, 600);
}

}  // namespace
}  // namespace brenvix
