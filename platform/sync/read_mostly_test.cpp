#include "platform/sync/read_mostly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace brenvix::sync {
namespace {

TEST(ReadMostly, ReadsTheLatestValueOfEachHolder) {
  ReadMostly<int> a(std::make_shared<const int>(1));
  ReadMostly<int> b(std::make_shared<const int>(2));
  EXPECT_EQ(*a.Peek(), 1);
  EXPECT_EQ(*b.Peek(), 2);
  a.Store(std::make_shared<const int>(3));
  EXPECT_EQ(*a.Peek(), 3);
  EXPECT_EQ(*b.Peek(), 2);
  EXPECT_EQ(*a.Load(), 3);
  ReadMostly<int> empty;
  EXPECT_EQ(empty.Peek(), nullptr);
  // More holders than a thread keeps: each still reads its own.
  std::vector<std::unique_ptr<ReadMostly<int>>> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(std::make_unique<ReadMostly<int>>(std::make_shared<const int>(i)));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(*many[i]->Peek(), i);
  }
}

// A holder made where a gone one lived does not read what the thread kept
// of the old one.
TEST(ReadMostly, AHolderInTheRoomOfAGoneOneReadsItsOwnValue) {
  std::optional<ReadMostly<int>> h;
  h.emplace(std::make_shared<const int>(1));
  const void* room = &*h;
  EXPECT_EQ(*h->Peek(), 1);
  h.reset();
  h.emplace(std::make_shared<const int>(2));
  ASSERT_EQ(&*h, room);
  EXPECT_EQ(*h->Peek(), 2);
}

// Copies handed out count on the reading thread's own block: the value's
// own count holds one reference per reading thread, however many copies.
TEST(ReadMostly, LoadedCopiesCountOnTheThreadsOwnBlock) {
  auto value = std::make_shared<const int>(7);
  ReadMostly<int> h(value);
  const long before = value.use_count();
  std::vector<std::shared_ptr<const int>> copies;
  for (int i = 0; i < 20; ++i) copies.push_back(h.Load());
  EXPECT_EQ(value.use_count(), before + 1);  // this thread's LocalRef
  std::thread other([&] {
    std::vector<std::shared_ptr<const int>> mine;
    for (int i = 0; i < 20; ++i) mine.push_back(h.Load());
    EXPECT_EQ(*mine.back(), 7);
  });
  other.join();
  EXPECT_EQ(value.use_count(), before + 1);  // the other thread's went with it
  // A copy outlives the value's replacement.
  h.Store(std::make_shared<const int>(8));
  EXPECT_EQ(*copies.front(), 7);
  EXPECT_EQ(*h.Load(), 8);
  copies.clear();
  EXPECT_EQ(value.use_count(), before - 1);  // the holder no longer has it
}

TEST(ReadMostly, ReadersSeeReplacementsInOrder) {
  ReadMostly<int> h(std::make_shared<const int>(0));
  constexpr int kLast = 2000;
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int seen = 0;
      while (seen < kLast) {
        const int v = *h.Peek();
        if (v < seen) bad = true;
        seen = v;
      }
    });
  }
  for (int i = 1; i <= kLast; ++i) h.Store(std::make_shared<const int>(i));
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace brenvix::sync
