/*
 * Follows LocalRef through two reference counts, the object's own and the separate one, until the
 * last copy is dropped on another thread.
 */
#include "platform/sync/local_ref.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace brenvix::sync {
namespace {

TEST(LocalRef, CopiesCountApartAndTheLastGivesTheReferenceBack) {
  EXPECT_EQ(LocalRef(std::shared_ptr<int>()), nullptr);
  auto shared = std::make_shared<int>(5);
  std::weak_ptr<int> watch = shared;
  auto local = LocalRef(shared);
  ASSERT_EQ(local.get(), shared.get());
  // One is the test's pointer, the other the reference kept for all local copies.
  EXPECT_EQ(shared.use_count(), 2);
  std::vector<std::shared_ptr<int>> copies(10, local);
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(local.use_count(), 11);
  shared.reset();
  local.reset();
  EXPECT_FALSE(watch.expired());  // the copies still hold it
  std::thread([moved = std::move(copies)]() mutable { moved.clear(); }).join();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace brenvix::sync
