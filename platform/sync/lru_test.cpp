/*
 * Checks the map's rules one test at a time: which entry leaves when it is full, when the eviction
 * callback runs, what a conditional add sees and returns, and what moves the change counter.
 * Several tests pass a callback that records evicted entries, then compare that record with what
 * the map still holds. Others store shared flags as values and pass a spare function, which can
 * keep an old entry from being evicted.
 */
#include "platform/sync/lru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvix::sync {
namespace {

struct Evictions {
  std::vector<std::pair<std::string, int>> seen;
  // The returned callback holds this object's address, so the object must stay in place and
  // outlive the map. The tests declare it before the map, which is then destroyed first.
  LRU<std::string, int>::EvictFn Fn() {
    return [this](const std::string& k, const int& v) { seen.emplace_back(k, v); };
  }
};

using IntLRU = LRU<std::string, int>;

TEST(LRU, RefusesNonPositiveCapacity) {
  EXPECT_EQ(IntLRU::New(0).error().Message(), "must provide a positive size");
  EXPECT_FALSE(IntLRU::New(-1).has_value());
}

TEST(LRU, EvictsLeastRecentlyUsedAndGetRefreshesRecency) {
  Evictions ev;
  auto lru = *LRU<std::string, int>::New(2, ev.Fn());
  lru->Add("a", 1);
  lru->Add("b", 2);
  EXPECT_EQ(lru->Get("a"), 1);  // b is now the oldest
  EXPECT_TRUE(lru->Add("c", 3));
  ASSERT_EQ(ev.seen.size(), 1u);
  EXPECT_EQ(ev.seen[0], (std::pair<std::string, int>{"b", 2}));
  // Keys come newest first: c was just added, and the read moved a ahead of the evicted b.
  EXPECT_EQ(lru->Keys(), (std::vector<std::string>{"c", "a"}));
}

TEST(LRU, ReplaceRunsNoCallbackAndRemoveOfAbsentKeyDoesNothing) {
  Evictions ev;
  auto lru = *LRU<std::string, int>::New(2, ev.Fn());
  lru->Add("a", 1);
  lru->Add("a", 5);
  EXPECT_FALSE(lru->Remove("zz"));
  EXPECT_TRUE(ev.seen.empty());
  EXPECT_EQ(lru->Peek("a"), 5);
  EXPECT_TRUE(lru->Remove("a"));
  // This one record comes from the removal; replacing 1 by 5 added none.
  EXPECT_EQ(ev.seen.size(), 1u);
  EXPECT_EQ(lru->Len(), 0u);
}

TEST(LRU, AddIfDecidesOnTheHeldValueAndHandsBackWhatItReplaced) {
  Evictions ev;
  auto lru = *IntLRU::New(2, ev.Fn());
  std::vector<std::optional<int>> seen;
  auto only_over = [&](int floor) {
    // A null `held` means the key is absent, and the add is then accepted whatever the floor.
    return [&seen, floor](const int* held) {
      seen.push_back(held ? std::optional<int>(*held) : std::nullopt);
      return held == nullptr || *held > floor;
    };
  };
  auto first = lru->AddIf("a", 1, only_over(0));
  EXPECT_TRUE(first.stored);
  EXPECT_FALSE(first.replaced.has_value());

  auto refused = lru->AddIf("a", 2, only_over(5));  // held 1 is not over 5
  EXPECT_FALSE(refused.stored);
  EXPECT_EQ(lru->Peek("a"), 1);

  auto replaced = lru->AddIf("a", 3, only_over(0));
  EXPECT_TRUE(replaced.stored);
  EXPECT_EQ(replaced.replaced, 1);
  EXPECT_EQ(lru->Peek("a"), 3);
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{std::nullopt, 1, 1}));

  lru->Add("b", 4);
  auto pushed = lru->AddIf("c", 5, only_over(0));
  EXPECT_TRUE(pushed.evicted);
  // The entry leaves with its replaced value 3, and replacing 1 by 3 left no record of its own.
  EXPECT_EQ(ev.seen, (std::vector<std::pair<std::string, int>>{{"a", 3}}));
}

// Entries with a mark, as readers that bypass the map leave them.
using MarkLRU = LRU<std::string, std::shared_ptr<std::atomic<bool>>>;
MarkLRU::SpareFn SpareMarked() {
  // The exchange reads and clears the mark in one step, so an entry must be marked again to be
  // spared again.
  return [](const std::shared_ptr<std::atomic<bool>>& mark) { return mark->exchange(false); };
}
std::shared_ptr<std::atomic<bool>> Mark(bool set) {
  return std::make_shared<std::atomic<bool>>(set);
}

TEST(LRU, SpareKeepsAMarkedOldestEntryOnceAndEvictsTheNext) {
  std::vector<std::string> evicted;
  auto lru = *MarkLRU::New(
      3, [&](const std::string& k, const auto&) { evicted.push_back(k); }, SpareMarked());
  auto a = Mark(true);
  lru->Add("a", a);
  lru->Add("b", Mark(false));
  lru->Add("c", Mark(false));
  EXPECT_TRUE(lru->Add("d", Mark(false)));
  EXPECT_EQ(evicted, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(*a);  // its one chance is spent
  // The spared a moved to the front, even ahead of the new d. The next three insertions therefore
  // evict c, d and a.
  EXPECT_EQ(lru->Keys(), (std::vector<std::string>{"a", "d", "c"}));
  for (const char* k : {"e", "f", "g"}) lru->Add(k, Mark(false));
  EXPECT_EQ(evicted, (std::vector<std::string>{"b", "c", "d", "a"}));
}

// However many entries are marked, an insertion evicts one and never the
// entry it adds.
TEST(LRU, SpareNeverKeepsTheMapOverCapacity) {
  // Capacity 1 is the tightest case: the sole older entry is spared, yet it must still make room.
  for (std::int64_t capacity : {1, 2, 3, 5}) {
    SCOPED_TRACE(capacity);
    std::vector<std::string> evicted;
    auto lru = *MarkLRU::New(
        capacity, [&](const std::string& k, const auto&) { evicted.push_back(k); },
        [](const auto&) { return true; });  // spares whatever it is asked about
    for (int i = 0; i < capacity; ++i) lru->Add("k" + std::to_string(i), Mark(true));
    EXPECT_TRUE(lru->Add("new", Mark(true)));
    EXPECT_EQ(evicted.size(), 1u);
    EXPECT_EQ(lru->Len(), static_cast<std::size_t>(capacity));
    EXPECT_TRUE(lru->Peek("new"));
  }
}

TEST(LRU, ChangesCountStoresEvictionsAndRemovalsButNotReads) {
  auto lru = *IntLRU::New(1);
  const std::uint64_t start = lru->Changes();
  lru->Add("a", 1);
  EXPECT_EQ(lru->Changes(), start + 1);
  (void)lru->Get("a");
  (void)lru->Peek("a");
  (void)lru->AddIf("a", 2, [](const int*) { return false; });  // refused
  EXPECT_EQ(lru->Changes(), start + 1);
  lru->Add("a", 3);  // replaced
  lru->Add("b", 4);  // evicts a
  EXPECT_FALSE(lru->Remove("zz"));
  EXPECT_TRUE(lru->Remove("b"));
  // After start + 1, the replacement gives + 2, the insertion of b together with its eviction
  // counts once for + 3, and the removal gives + 4.
  EXPECT_EQ(lru->Changes(), start + 4);
}

TEST(LRU, CallbackMayReenterTheMap) {
  std::unique_ptr<IntLRU> lru;
  std::vector<std::size_t> lens;
  lru = *IntLRU::New(1, [&](const std::string&, const int&) {
    lens.push_back(lru->Len());  // would deadlock if run under the lock
  });
  lru->Add("a", 1);
  lru->Add("b", 2);
  lru->Remove("b");
  // The callback sees the map after the change: b alone when a is evicted, then nothing once b is
  // removed.
  EXPECT_EQ(lens, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace brenvix::sync
