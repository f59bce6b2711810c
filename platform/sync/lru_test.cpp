#include "platform/sync/lru.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvix::sync {
namespace {

struct Evictions {
  std::vector<std::pair<std::string, int>> seen;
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
  EXPECT_EQ(ev.seen.size(), 1u);
  EXPECT_EQ(lru->Len(), 0u);
}

TEST(LRU, AddIfDecidesOnTheHeldValueAndHandsBackWhatItReplaced) {
  Evictions ev;
  auto lru = *IntLRU::New(2, ev.Fn());
  std::vector<std::optional<int>> seen;
  auto only_over = [&](int floor) {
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
  EXPECT_EQ(ev.seen, (std::vector<std::pair<std::string, int>>{{"a", 3}}));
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
  EXPECT_EQ(lens, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace brenvix::sync
