#include "token-issuer/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/core/blocking.h"
#include "platform/settings/settings.h"
#include "token-issuer/cache/cache_test_support.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::cache {
namespace {

using cache_testing::AwaitTimer;
using cache_testing::Capture;
using cache_testing::Config;
using cache_testing::Eventually;
using cache_testing::Evictions;
using cache_testing::Key;
using cache_testing::Loader;
using cache_testing::Make;
using cache_testing::TestCache;
using cache_testing::Val;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Cache, ConstructionErrors) {
  EXPECT_EQ(TestCache::New(Context::Background(), Config(), nullptr).error().Message(),
            "updateFunc cannot be nil");
  Loader loader;
  EXPECT_EQ(TestCache::New(Context::Background(), Config().WithMaxItems(0), loader.Fn())
                .error()
                .Message(),
            "cannot create LRU cache: must provide a positive size");
}

TEST(Cache, ExpiryIsStrictlyAfterExpiredAtAndOwnMaxAgeWins) {
  FakeClock clock;
  Loader loader;
  loader.answer = [](const Key& k) {
    return Result<std::optional<Val>>(
        Val{"v", k.name == "own" ? seconds(5) : (k.name == "neg" ? -seconds(1) : Duration{})});
  };
  auto cache = Make(clock, loader);
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"own"}));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"neg"}));
  EXPECT_EQ(loader.calls, 2);

  clock.Advance(seconds(5));  // expiredAt == now: still fresh
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"own"}));
  EXPECT_EQ(loader.calls, 2);

  clock.Advance(std::chrono::nanoseconds(1));  // one nanosecond later: expired, reloads
  std::thread t([&] { ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"own"})); });
  t.join();
  EXPECT_EQ(loader.calls, 3);

  clock.Advance(seconds(54));  // the negative max age took the 60 s default
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"neg"}));
  EXPECT_EQ(loader.calls, 3);
}

// A lifetime reaching past the end of the clock's range (a configured or
// received age near the largest duration) never expires; it does not wrap.
TEST(Cache, LifetimeBeyondTheClocksRangeNeverExpires) {
  FakeClock clock;
  Loader loader;
  loader.answer = [](const Key&) { return Result<std::optional<Val>>(Val{"v", Duration::max()}); };
  auto cache = Make(clock, loader, Config().WithCacheExpiration(Duration::max()));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"own"}));
  loader.answer = [](const Key&) { return Result<std::optional<Val>>(Val{"v"}); };
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"default"}));
  clock.Advance(std::chrono::hours(24 * 365 * 100));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"own"}));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"default"}));
  EXPECT_EQ(loader.calls, 2);
}

TEST(Cache, CapacityEvictionRecencyAndCallbacks) {
  FakeClock clock;
  Loader loader;
  Evictions ev;
  auto cache = Make(clock, loader, Config().WithMaxItems(2), {ev.Option()});
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"a"}));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"b"}));
  ASSERT_TRUE(cache->GetCurrent({"a"}));  // b becomes least recently used
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"c"}));
  EXPECT_EQ(ev.keys, (std::vector<std::string>{"b"}));

  cache->Remove({"zz"});  // absent: no callback
  EXPECT_EQ(ev.keys.size(), 1u);
  cache->Remove({"a"});
  EXPECT_EQ(ev.keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(cache->GetCurrent({"a"}).error().Message(), "not found");
}

TEST(Cache, ReplacingAHeldValueRunsNoEvictionCallback) {
  FakeClock clock;
  Loader loader;
  Evictions ev;
  auto cache = Make(clock, loader, Config().WithMaxItems(1), {ev.Option()});
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"a"}));
  clock.Advance(seconds(61));
  loader.answer = [](const Key&) { return Result<std::optional<Val>>(Val{"new"}); };
  EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"a"})->v, "new");
  EXPECT_TRUE(ev.keys.empty());
}

TEST(Cache, ZeroStaleWaitHandsBackTheExpiredValueAtOnce) {
  FakeClock clock;
  Loader loader;
  auto cache = Make(clock, loader, Config().WithUpdateTimeout(Duration::zero()));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
  clock.Advance(seconds(61));
  loader.block = true;
  EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v-k");
  loader.block = false;
}

TEST(Cache, GetCurrentServesExpiredWithoutLoading) {
  FakeClock clock;
  Loader loader;
  auto cache = Make(clock, loader);
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"a"}));
  clock.Advance(seconds(120));
  EXPECT_EQ(cache->GetCurrent({"a"})->v, "v-a");
  EXPECT_EQ(loader.calls, 1);
}

TEST(Cache, ConcurrentLookupsOfOneMissingKeyShareOneLoad) {
  FakeClock clock;
  Loader loader;
  loader.block = true;
  auto cache = Make(clock, loader);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto r = cache->GetOrLoad(Context::Background(), {"k"});
      if (r && r->v == "v-k") ++ok;
    });
  }
  AwaitTimer(clock, 10);  // every caller waits on the one load
  loader.block = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(loader.calls, 1);
}

TEST(Cache, KeysWithEqualTextShareOneLoadAndOnlyTheFirstIsStored) {
  FakeClock clock;
  Loader loader;
  loader.block = true;
  auto cache = Make(clock, loader);
  Result<Val> first = Fail(Error("unset")), second = Fail(Error("unset"));
  std::thread t1([&] { first = cache->GetOrLoad(Context::Background(), {"k", 1}); });
  while (loader.calls == 0) std::this_thread::yield();
  std::thread t2([&] { second = cache->GetOrLoad(Context::Background(), {"k", 2}); });
  AwaitTimer(clock, 2);  // both wait on the one load
  loader.block = false;
  t1.join();
  t2.join();
  EXPECT_EQ(first->v, "v-k");
  EXPECT_EQ(second->v, "v-k");
  EXPECT_EQ(loader.calls, 1);
  EXPECT_TRUE(cache->GetCurrent({"k", 1}));
  EXPECT_FALSE(cache->GetCurrent({"k", 2}));
}

TEST(Cache, SlowRefreshHandsBackTheExpiredValueThenStoresTheNewOne) {
  FakeClock clock;
  Loader loader;
  auto cache = Make(clock, loader);
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
  clock.Advance(seconds(61));
  loader.answer = [](const Key&) { return Result<std::optional<Val>>(Val{"new"}); };
  loader.block = true;

  CancelFunc cancel;
  Context gone = Context::Background().WithCancel(&cancel);
  cancel();  // the caller's own context does not shorten the wait
  Result<Val> got = Fail(Error("unset"));
  std::thread caller([&] { got = cache->GetOrLoad(gone, {"k"}); });
  AwaitTimer(clock);
  clock.Advance(milliseconds(200));
  caller.join();
  EXPECT_EQ(got->v, "v-k");

  loader.block = false;
  EXPECT_TRUE(Eventually([&] {
    auto cur = cache->GetCurrent({"k"});
    return cur && cur->v == "new";
  }));
  EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "new");
  EXPECT_EQ(loader.calls, 2);
}

TEST(Cache, DestroyingTheCacheCancelsAndWaitsForARefreshStillRunning) {
  FakeClock clock;
  Loader loader;
  auto cache = Make(clock, loader, Config().WithMaxUpdateTimeout(std::chrono::minutes(10)));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
  clock.Advance(seconds(61));
  loader.block = true;
  Result<Val> got = Fail(Error("unset"));
  std::thread caller([&] { got = cache->GetOrLoad(Context::Background(), {"k"}); });
  AwaitTimer(clock);
  clock.Advance(milliseconds(200));
  caller.join();
  ASSERT_EQ(got->v, "v-k");  // the refresh runs on in the background

  cache.reset();
  EXPECT_TRUE(loader.saw_cancel);  // set by the loader before it returned
}

// A refresh that hangs is joined, not repeated per caller: every later
// caller with the expired value waits at most what is left of the stale
// wait since the refresh began (nothing, once it is that late) and gets
// the value held. While the source answers nothing the key gets the
// cache's probe beside it, a second apart, and holds two workers at most,
// so another key still loads. When they end the value is stored and
// served without another call.
TEST(Cache, AHungRefreshIsJoinedByLaterCallersAndNotRepeated) {
  FakeClock clock;
  Loader loader;
  auto cache = Make(clock, loader,
                    Config().WithMaxWorkers(3).WithMaxUpdateTimeout(std::chrono::minutes(10)));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
  clock.Advance(seconds(61));
  loader.answer = [](const Key& k) { return Result<std::optional<Val>>(Val{"new-" + k.name}); };
  loader.block = true;

  Result<Val> first = Fail(Error("unset")), second = Fail(Error("unset"));
  std::thread a([&] { first = cache->GetOrLoad(Context::Background(), {"k"}); });
  AwaitTimer(clock);
  clock.Advance(milliseconds(150));
  std::thread b([&] { second = cache->GetOrLoad(Context::Background(), {"k"}); });
  AwaitTimer(clock, 2);  // the second caller's timer: the 50 ms left
  clock.Advance(milliseconds(50));
  a.join();
  b.join();
  EXPECT_EQ(first->v, "v-k");
  EXPECT_EQ(second->v, "v-k");
  // The loader runs on a thread of its own: it may not have been
  // entered yet.
  EXPECT_TRUE(loader.AwaitCalls(2));

  // Past the stale wait every caller is answered at once, with no timer;
  // probes 2, 3 and 4 s into the refresh, each giving up the one before.
  for (int i = 0; i < 20; ++i) {
    auto r = cache->GetOrLoad(Context::Background(), {"k"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, "v-k");
    clock.Advance(milliseconds(250));
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(cache->TestCallsStarted(), 5);
  EXPECT_TRUE(loader.AwaitRunning(2));
  EXPECT_EQ(loader.MostLive("k"), 2);

  // Two workers of three are held: a new key loads (and waits for the
  // loader like any other).
  std::thread c(
      [&] { EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"other"})->v, "new-other"); });
  EXPECT_TRUE(loader.AwaitRunning(3));
  EXPECT_EQ(cache->TestCallsStarted(), 6);
  loader.block = false;
  c.join();
  cache->TestAwaitLoads();
  EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "new-k");
  EXPECT_EQ(cache->TestCallsStarted(), 6);
}

// A load for a missing key ends with its last waiter, not its first: a
// caller that goes leaves the others waiting for the same load.
TEST(Cache, ALoadForAMissingKeyEndsWithItsLastWaiter) {
  FakeClock clock;
  Loader loader;
  loader.block = true;
  auto cache = Make(clock, loader, Config().WithMaxUpdateTimeout(seconds(60)));
  CancelFunc cancel;
  Context leaving = Context::Background().WithCancel(&cancel);
  Result<Val> gone = Fail(Error("unset")), stayed = Fail(Error("unset"));
  std::thread first([&] { gone = cache->GetOrLoad(leaving, {"k"}); });
  EXPECT_TRUE(loader.AwaitCalls(1));
  std::thread second([&] { stayed = cache->GetOrLoad(Context::Background(), {"k"}); });
  AwaitTimer(clock, 2);  // both wait
  cancel();
  first.join();
  EXPECT_EQ(gone.error().Message(), "cache.update: context canceled");
  loader.block = false;
  second.join();
  ASSERT_TRUE(stayed) << stayed.error().Message();
  EXPECT_EQ(stayed->v, "v-k");
  EXPECT_FALSE(loader.saw_cancel);
  EXPECT_EQ(loader.calls, 1);
}

// Only the source saying the record is gone (2001, below) ends a held
// record; any other failed refresh serves it as a slow one does.
TEST(Cache, RefreshThatFailsServesTheHeldValue) {
  const Error failures[] = {
      Error("connection refused"),
      Error::Wrap("cannot decode", Error("unexpected end")),
  };
  for (const Error& failure : failures) {
    SCOPED_TRACE(failure.Message());
    Capture().Clear();
    FakeClock clock;
    Loader loader;
    Evictions ev;
    auto cache = Make(clock, loader, Config(), {ev.Option()});
    ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
    clock.Advance(seconds(61));
    loader.answer = [&](const Key&) { return Result<std::optional<Val>>(Fail(failure)); };

    auto r = cache->GetOrLoad(Context::Background(), {"k"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->v, "v-k");
    EXPECT_EQ(cache->GetCurrent({"k"})->v, "v-k");
    EXPECT_TRUE(ev.keys.empty());
    auto lines = Capture().WithMessage("Cache.update: update failed; returning cached value");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::kWarn);
    EXPECT_EQ(lines[0].Text("key"), "k");
    EXPECT_EQ(lines[0].Text("error"),
              "cache.update: failed to update from external: " + failure.Message());
    EXPECT_EQ(lines[0].Text("component"), "cache");
    EXPECT_EQ(Capture().WithMessage("cannot get update for cacheEntry cache").size(), 1u);

    // The expired record is still expired: the next lookup after the
    // back-off asks again.
    loader.answer = [](const Key&) { return Result<std::optional<Val>>(Val{"new"}); };
    clock.Advance(seconds(1));
    EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "new");
  }
}

TEST(Cache, FailedLoadWithNothingHeldReturnsTheError) {
  FakeClock clock;
  Loader loader;
  loader.answer = [](const Key&) { return Result<std::optional<Val>>(Fail(Error("boom"))); };
  auto cache = Make(clock, loader);
  auto r = cache->GetOrLoad(Context::Background(), {"k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "cache.update: cache.update: failed to update from external: boom");
  EXPECT_FALSE(cache->GetCurrent({"k"}));
}

TEST(Cache, NotFoundFromTheLoaderRemovesTheEntry) {
  FakeClock clock;
  Loader loader;
  Evictions ev;
  auto cache = Make(clock, loader, Config(), {ev.Option()});
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
  clock.Advance(seconds(61));
  loader.answer = [](const Key&) {
    return Result<std::optional<Val>>(Fail(Error::Wrap("gone", ErrNotFound())));
  };
  auto r = cache->GetOrLoad(Context::Background(), {"k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().FindCode(tokenissuer::errors::InternalCodes::kDomain), 2001);
  EXPECT_FALSE(cache->GetCurrent({"k"}));
  EXPECT_EQ(ev.keys, (std::vector<std::string>{"k"}));
}

TEST(Cache, LoaderThatNeverAnswersTimesOutAsNotFoundAndIsCancelled) {
  FakeClock clock;
  Loader loader;
  loader.block = true;
  auto cache = Make(clock, loader, Config().WithMaxUpdateTimeout(milliseconds(100)));
  auto r = cache->GetOrLoad(Context::Background(), {"k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().FindCode(tokenissuer::errors::InternalCodes::kDomain), 2001);
  EXPECT_TRUE(r.error().Message().starts_with("cache.update: "));
  EXPECT_TRUE(Eventually([&] { return loader.saw_cancel.load(); }));
  EXPECT_TRUE(loader.saw_cancel);
}

TEST(Cache, NoWorkersMeansNoLoaderRuns) {
  FakeClock clock;
  Loader loader;
  auto cache =
      Make(clock, loader, Config().WithMaxWorkers(0).WithMaxUpdateTimeout(milliseconds(50)));
  auto r = cache->GetOrLoad(Context::Background(), {"k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(loader.calls, 0);
  EXPECT_TRUE(r.error().Message().starts_with("cache.update: "));
}

// With every worker busy a new load is refused at once (no wait on the
// clock, no loader call, no thread), and a stale key keeps its old value.
TEST(Cache, BusyWorkersRefuseNewLoadsAtOnce) {
  FakeClock clock;
  Loader loader;
  auto cache = Make(clock, loader, Config().WithMaxWorkers(1).WithCacheExpiration(seconds(1)));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"stale"}));
  clock.Advance(seconds(2));

  loader.block = true;
  std::thread busy([&] { (void)cache->GetOrLoad(Context::Background(), {"slow"}); });
  EXPECT_TRUE(loader.AwaitCalls(2));
  ASSERT_EQ(loader.calls, 2);

  auto refused = cache->GetOrLoad(Context::Background(), {"new"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "cache.update: cache.update: failed to acquire worker from pool: all update workers "
            "are busy");
  auto old = cache->GetOrLoad(Context::Background(), {"stale"});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->v, "v-stale");
  EXPECT_EQ(loader.calls, 2);

  loader.block = false;
  busy.join();
}

// A caller that goes away takes its load for a missing key with it.
TEST(Cache, CallerGoneCancelsTheLoadOfAMissingKey) {
  FakeClock clock;
  Loader loader;
  loader.block = true;
  auto cache = Make(clock, loader, Config().WithMaxUpdateTimeout(seconds(60)));
  CancelFunc cancel;
  Context caller = Context::Background().WithCancel(&cancel);
  std::thread waiter([&] {
    auto r = cache->GetOrLoad(caller, {"k"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "cache.update: context canceled");
  });
  EXPECT_TRUE(loader.AwaitCalls(1));
  cancel();
  waiter.join();
  EXPECT_TRUE(Eventually([&] { return loader.saw_cancel.load(); }));
  EXPECT_TRUE(loader.saw_cancel);
}

// Where waiting is not allowed only a fresh value is answered; nothing is
// loaded for a missing or an expired key.
TEST(Cache, NoBlockingScopeAnswersFreshValuesOnly) {
  FakeClock clock;
  Loader loader;
  auto cache = Make(clock, loader, Config().WithCacheExpiration(seconds(1)));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"held"}));
  NoBlockingScope scope;
  auto fresh = cache->GetOrLoad(Context::Background(), {"held"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->v, "v-held");
  auto missing = cache->GetOrLoad(Context::Background(), {"new"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsWouldBlock(missing.error()));
  clock.Advance(seconds(2));
  auto expired = cache->GetOrLoad(Context::Background(), {"held"});
  ASSERT_FALSE(expired);
  EXPECT_TRUE(IsWouldBlock(expired.error()));
  EXPECT_EQ(loader.calls, 1);
}

TEST(Cache, ThrowingLoaderBecomesAnError) {
  FakeClock clock;
  Loader loader;
  loader.answer = [](const Key&) -> Result<std::optional<Val>> { throw std::runtime_error("bad"); };
  auto cache = Make(clock, loader);
  auto r = cache->GetOrLoad(Context::Background(), {"k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "cache.update: cache.update: failed to update from external: loader failed: bad");
}

TEST(CacheConfig, FromSettingsDefaults) {
  const settings::Settings s = settings::Settings::ForTest({});
  const CacheConfig wc = CacheConfigFromSettings(s);
  EXPECT_EQ(wc.capacity, 200);
  EXPECT_EQ(wc.cacheExpiration, std::chrono::minutes(1));
  EXPECT_EQ(wc.maxUpdateWorkers, 50);
  EXPECT_EQ(wc.fallbackTimeoutWhenStale, milliseconds(200));
  EXPECT_EQ(wc.maxUpdateTimeout, std::chrono::minutes(3));
  const CacheConfig keys = NewAPIKeyHashCacheConfigFromSettings(s);
  EXPECT_EQ(keys.capacity, 2000);
  EXPECT_EQ(keys.maxUpdateTimeout, std::chrono::minutes(3));
}

TEST(CacheConfig, BuildersCopy) {
  const CacheConfig base = NewWCCacheConfig();
  const CacheConfig changed = base.WithMaxItems(7).WithMaxWorkers(3);
  EXPECT_EQ(base.capacity, 200);
  EXPECT_EQ(base.maxUpdateWorkers, 50);
  EXPECT_EQ(changed.capacity, 7);
  EXPECT_EQ(changed.maxUpdateWorkers, 3);
  EXPECT_EQ(base.maxUpdateTimeout, std::chrono::minutes(10));
}

}  // namespace
}  // namespace brenvix::cache
