// The per-thread front of the refreshing cache: it answers only what the
// map would answer (fresh values of the current generation), keeps the
// LRU near enough that a key read only through it is not evicted, and hands
// out copies that count on the thread's own block.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/core/blocking.h"
#include "platform/sync/local_ref.h"
#include "token-issuer/cache/cache.h"
#include "token-issuer/cache/cache_test_support.h"

namespace brenvix::cache {
namespace {

using cache_testing::Config;
using cache_testing::Evictions;
using cache_testing::Key;
using cache_testing::Loader;
using cache_testing::Make;
using cache_testing::TestCache;
using cache_testing::Val;
using std::chrono::seconds;

// Every change of the map leaves what a front kept unanswered: the next
// lookup reads the map again.
TEST(CacheFront, AnswersNothingTheMapNoLongerHolds) {
  FakeClock clock;
  Loader loader;
  int version = 0;
  loader.answer = [&](const Key&) {
    return Result<std::optional<Val>>(Val{"v" + std::to_string(++version)});
  };
  auto cache = Make(clock, loader);
  ASSERT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v1");
  ASSERT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v1");  // fills the front
  ASSERT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v1");  // answered by it

  cache->Remove({"k"});  // removed
  EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v2");
  EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v2");

  clock.Advance(seconds(61));  // expired, then replaced by a refresh
  EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v3");
  EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v3");

  // Another key's store replaces nothing of this one's, but is a change.
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"other"}));
  EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v3");
  EXPECT_EQ(loader.calls, 4);
}

// Only fresh values come from the front: where waiting is not allowed an
// expired one is refused as the map refuses it.
TEST(CacheFront, ExpiryIsCheckedOnEveryAnswer) {
  FakeClock clock;
  Loader loader;
  auto cache = Make(clock, loader, Config().WithCacheExpiration(seconds(5)));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));  // fills the front
  NoBlockingScope scope;
  clock.Advance(seconds(5));  // expired_at == now: still fresh
  EXPECT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
  clock.Advance(std::chrono::nanoseconds(1));
  auto expired = cache->GetOrLoad(Context::Background(), {"k"});
  ASSERT_FALSE(expired);
  EXPECT_TRUE(IsWouldBlock(expired.error()));
  EXPECT_EQ(loader.calls, 1);
}

// Two caches of one type on one thread, and a cache made after another was
// destroyed, each answer their own values.
TEST(CacheFront, EachCacheAnswersItsOwn) {
  FakeClock clock;
  Loader first_loader, second_loader;
  first_loader.answer = [](const Key&) { return Result<std::optional<Val>>(Val{"first"}); };
  second_loader.answer = [](const Key&) { return Result<std::optional<Val>>(Val{"second"}); };
  auto first = Make(clock, first_loader);
  auto second = Make(clock, second_loader);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first->GetOrLoad(Context::Background(), {"k"})->v, "first");
    EXPECT_EQ(second->GetOrLoad(Context::Background(), {"k"})->v, "second");
  }
  first.reset();
  Loader third_loader;
  auto third = Make(clock, third_loader);
  EXPECT_EQ(third->GetOrLoad(Context::Background(), {"k"})->v, "v-k");
  EXPECT_EQ(third_loader.calls, 1);
}

// A key that the front answers is read through the map no more, yet it is
// not the one evicted: the map spares it once for having been read.
TEST(CacheFront, AKeyReadOnlyThroughTheFrontIsNotEvicted) {
  for (bool read_through_front : {false, true}) {
    SCOPED_TRACE(read_through_front);
    FakeClock clock;
    Loader loader;
    Evictions ev;
    auto cache = Make(clock, loader, Config().WithMaxItems(2), {ev.Option()});
    ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"a"}));
    ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"b"}));
    ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"a"}));  // from the map: a is newest
    ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"b"}));  // from the map: b is newest
    if (read_through_front) {
      ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"a"}));
    }
    ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"c"}));
    EXPECT_EQ(ev.keys, (std::vector<std::string>{read_through_front ? "b" : "a"}));
    EXPECT_EQ(loader.calls, 3);
  }
}

// Capacity still holds when every entry has been read through a front: the
// mark spares an entry once, and the new entry is never the one to go.
TEST(CacheFront, CapacityHoldsWhenEveryEntryWasRead) {
  FakeClock clock;
  Loader loader;
  Evictions ev;
  auto cache = Make(clock, loader, Config().WithMaxItems(3), {ev.Option()});
  for (const char* k : {"a", "b", "c"}) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {k}));
    }
  }
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"d"}));
  ASSERT_EQ(ev.keys.size(), 1u);
  EXPECT_TRUE(cache->GetCurrent({"d"}));
  EXPECT_EQ(loader.calls, 4);
}

struct Shared {
  std::string text;
};

// A value whose record is shared, as the workload-connection records are.
struct SharedVal {
  std::shared_ptr<const Shared> record;
  Duration GetCacheMaxAge() const { return {}; }
  SharedVal ThreadCopy() const { return {sync::LocalRef(record)}; }
};

// A cache whose loader gives each key a record of its own.
std::shared_ptr<Cache<Key, SharedVal>> MakeShared(FakeClock& clock) {
  return *Cache<Key, SharedVal>::New(
      Context::Background(), Config(),
      [](const Context&, const Key& k, const std::optional<SharedVal>&) {
        return Result<std::optional<SharedVal>>(
            SharedVal{std::make_shared<const Shared>(Shared{k.name})});
      },
      {Cache<Key, SharedVal>::WithClock(&clock)});
}

// What the front hands out counts on the thread's own block: however many
// copies a thread holds, the record's own count does not move.
TEST(CacheFront, HandsOutCopiesCountedOnTheThreadsOwnBlock) {
  FakeClock clock;
  auto cache = MakeShared(clock);
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
  cache->TestAwaitLoads();  // a load's thread lets go of its copy of the value after answering
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));  // fills the front
  const std::shared_ptr<const Shared> held = cache->GetCurrent({"k"})->record;
  const long before = held.use_count();
  std::vector<std::shared_ptr<const Shared>> copies;
  for (int i = 0; i < 50; ++i) {
    copies.push_back(cache->GetOrLoad(Context::Background(), {"k"})->record);
  }
  EXPECT_EQ(held.use_count(), before);
  for (const auto& c : copies) EXPECT_EQ(c.get(), held.get());
}

// Keys that come by once in a while, more than a set of the front holds,
// do not keep replacing each other there: a key takes a slot that answers
// for another current key only when it is asked for twice in a row.
TEST(CacheFront, AKeyTakesAnotherKeysSlotOnlyWhenAskedForTwiceInARow) {
  using Front = internal::Front<Key, SharedVal>;
  std::vector<std::string> same_set;
  const std::size_t set = std::hash<Key>{}(Key{"k0"}) % Front::kSets;
  for (int i = 0; same_set.size() < 3; ++i) {
    const std::string name = "k" + std::to_string(i);
    if (std::hash<Key>{}(Key{name}) % Front::kSets == set) same_set.push_back(name);
  }
  FakeClock clock;
  auto cache = MakeShared(clock);
  // References beyond the map's and the one taken here: the front's.
  auto in_front = [&](const std::string& k) {
    const auto held = cache->GetCurrent({k})->record;
    return held.use_count() - 2;
  };
  for (const std::string& k : same_set) ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {k}));
  cache->TestAwaitLoads();  // a load's thread lets go of its copy of the value after answering
  const std::string &a = same_set[0], &b = same_set[1], &c = same_set[2];
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {a}));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {b}));
  EXPECT_EQ(in_front(a) + in_front(b) + in_front(c), 2);
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {c}));  // turned away once
  EXPECT_EQ(in_front(c), 0);
  EXPECT_EQ(in_front(a) + in_front(b), 2);
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {c}));  // and again: it takes a way
  EXPECT_EQ(in_front(c), 1);
  EXPECT_EQ(in_front(a) + in_front(b), 1);
}

// Readers on many threads while the key is replaced again and again: every
// answer is one the map held, and no reader sees an older one after a newer.
TEST(CacheFront, ReadersSeeReplacementsInOrder) {
  FakeClock clock;
  Loader loader;
  std::atomic<int> version{0};
  loader.answer = [&](const Key&) {
    return Result<std::optional<Val>>(Val{std::to_string(++version)});
  };
  auto cache = Make(clock, loader);
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
  std::atomic<bool> done{false}, bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int seen = 0;
      while (!done) {
        auto r = cache->GetOrLoad(Context::Background(), {"k"});
        if (!r) continue;  // between a removal and the next store
        const int v = std::stoi(r->v);
        if (v < seen || v > version) bad = true;
        seen = v;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    cache->Remove({"k"});
    (void)cache->GetOrLoad(Context::Background(), {"k"});
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace brenvix::cache
