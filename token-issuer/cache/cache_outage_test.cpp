// The refreshing cache through a source that hangs and comes back while the
// calls it took stay unanswered, keys the source is slow for holding every
// worker, and a source that fails: a key holds few calls, a source that
// answers again is used at once, and failed calls back the key off.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/source_address.h"
#include "token-issuer/cache/cache.h"
#include "token-issuer/cache/cache_test_support.h"

namespace brenvix::cache {
namespace {

using cache_testing::Capture;
using cache_testing::Config;
using cache_testing::Eventually;
using cache_testing::Key;
using cache_testing::Loader;
using cache_testing::Make;
using cache_testing::TestCache;
using cache_testing::Val;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const auto kAll = [](const Key&) { return true; };
const auto kNone = [](const Key&) { return false; };

// Waits until all that a step of the clock set off is done: `waiters`
// callers wait on their timers again, every call the cache started has
// reached the loader and every one that answers has answered; or `done`.
void Settle(
    FakeClock& clock, Loader& loader, const std::shared_ptr<TestCache>& cache, std::size_t waiters,
    const std::function<bool()>& done = [] { return false; }) {
  ASSERT_TRUE(Eventually([&] {
    return done() || (clock.PendingTimers() >= waiters &&
                      cache->TestCallsStarted() == cache->TestCallsEnded() + loader.Hanging());
  }));
}

std::optional<Duration> DurationAttr(const servertools::testing::CapturedRecord& r,
                                     std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) {
      if (const auto* d = std::get_if<Duration>(&a.value.get())) return *d;
    }
  }
  return std::nullopt;
}

// A caller waiting with nothing held while the source takes calls and
// answers none: the key has at most two calls at once (the first and the
// latest probe), a new one at most once a second. Once the source answers
// new calls, the next probe serves the caller, however long the first
// call stays unanswered.
TEST(CacheOutage, ASourceThatComesBackIsUsedWhileTheCallsItTookStayUnanswered) {
  FakeClock clock;
  Loader loader;
  loader.clock = &clock;
  loader.Hang(kAll);
  auto cache = Make(clock, loader, Config().WithMaxUpdateTimeout(minutes(10)));
  std::atomic<bool> done{false};
  Result<Val> got = Fail(Error("unset"));
  std::thread caller([&] {
    got = cache->GetOrLoad(Context::Background(), {"k"});
    done = true;
  });
  // Twenty seconds of outage: the first call, and one probe a second from
  // the second second on.
  for (int i = 0; i < 40; ++i) {
    Settle(clock, loader, cache, 1);
    clock.Advance(milliseconds(500));
  }
  Settle(clock, loader, cache, 1);
  EXPECT_EQ(loader.calls, 20);
  EXPECT_EQ(loader.MostLive("k"), 2);
  EXPECT_FALSE(done);

  // Served by the next probe, a second after the last.
  loader.Hang(kNone);
  const TimePoint back = clock.Now();
  for (int i = 0; i < 10 && !done; ++i) {
    clock.Advance(milliseconds(500));
    Settle(clock, loader, cache, 1, [&] { return done.load(); });
  }
  caller.join();
  EXPECT_EQ(loader.calls, 21);
  EXPECT_EQ(loader.EnteredAt().back() - back, seconds(1));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->v, "v-k");
  EXPECT_EQ(loader.MostLive("k"), 2);
  // The calls the answered load gave up end with it.
  EXPECT_TRUE(loader.AwaitRunning(0));
}

// An expired record whose refresh hangs is served as it is, and while the
// source answers nothing its key gets the cache's probe a second apart,
// with at most two calls at once. Once the source answers, the next probe
// brings the fresh record, however long the first call stays unanswered.
TEST(CacheOutage, AHungRefreshIsProbedUntilTheSourceAnswersAgain) {
  FakeClock clock;
  Loader loader;
  std::atomic<bool> fresh{false};
  loader.answer = [&](const Key& k) -> Result<std::optional<Val>> {
    return Val{(fresh ? "new-" : "v-") + k.name};
  };
  auto cache = Make(clock, loader,
                    Config().WithUpdateTimeout(Duration::zero()).WithMaxUpdateTimeout(minutes(10)));
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"s"}));
  clock.Advance(seconds(61));
  loader.Hang(kAll);
  fresh = true;
  // Ten seconds of lookups: the refresh, then probes from 2 s to 9 s.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"s"})->v, "v-s");
    clock.Advance(milliseconds(500));
  }
  EXPECT_EQ(cache->TestCallsStarted(), 10);
  ASSERT_TRUE(loader.AwaitCalls(10));
  EXPECT_EQ(loader.MostLive("s"), 2);

  loader.Hang(kNone);
  // Served at once: the held record, or the fresh one when it came first.
  EXPECT_TRUE(cache->GetOrLoad(Context::Background(), {"s"}));
  EXPECT_TRUE(Eventually([&] {
    auto cur = cache->GetCurrent({"s"});
    return cur && cur->v == "new-s";
  }));
  EXPECT_EQ(cache->TestCallsStarted(), 11);
  EXPECT_EQ(loader.MostLive("s"), 2);
  EXPECT_TRUE(loader.AwaitRunning(0));
}

// A loader that says the source has answered and then waits (for a key
// set the record needs) is not taken for a hung source: no second call.
TEST(CacheOutage, ACallTheSourceAnsweredIsNotDoubled) {
  for (const bool says : {true, false}) {
    SCOPED_TRACE(says ? "says it was answered" : "says nothing");
    FakeClock clock;
    Loader loader;
    loader.says_answered = says;
    loader.block = true;
    auto cache = Make(clock, loader, Config().WithMaxUpdateTimeout(minutes(10)));
    Result<Val> got = Fail(Error("unset"));
    std::thread caller([&] { got = cache->GetOrLoad(Context::Background(), {"k"}); });
    for (int i = 0; i < 5; ++i) {
      Settle(clock, loader, cache, 1);
      clock.Advance(milliseconds(500));
    }
    Settle(clock, loader, cache, 1);
    EXPECT_EQ(loader.calls, says ? 1 : 2);
    loader.block = false;
    caller.join();
    ASSERT_TRUE(got) << got.error().Message();
  }
}

// With every worker held by a call for a key the source is slow for, a
// first load of another key is refused at once while that call is young,
// and takes its worker once it has run a while: the slow key's caller is
// told its load was given up, the new key is served.
TEST(CacheOutage, AFirstLoadAtTheCapTakesTheWorkerOfACallThatHangs) {
  Capture().Clear();
  FakeClock clock;
  Loader loader;
  loader.Hang([](const Key& k) { return k.name.starts_with("unknown"); });
  auto cache = Make(clock, loader, Config().WithMaxWorkers(1).WithMaxUpdateTimeout(minutes(10)));
  Result<Val> unknown = Fail(Error("unset"));
  std::thread caller([&] { unknown = cache->GetOrLoad(Context::Background(), {"unknown-1"}); });
  Settle(clock, loader, cache, 1);
  auto refused = cache->GetOrLoad(Context::Background(), {"real"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().ends_with("all update workers are busy"));
  // Its own probe finds no worker to take but its own call's.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(milliseconds(500));
    Settle(clock, loader, cache, 1);
  }
  EXPECT_EQ(loader.calls, 1);

  auto served = cache->GetOrLoad(Context::Background(), {"real"});
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(served->v, "v-real");
  caller.join();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "cache.update: cache.update: given up to free a worker for another key");
  auto lines = Capture().WithMessage("cache.update: call given up to free a worker");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("key"), "unknown-1");
  EXPECT_EQ(lines[0].Text("for"), "real");
  EXPECT_TRUE(loader.AwaitRunning(0));
}

// With every worker held by one source's first loads of names the source
// is slow for (answered, only slowly), a first load from another source
// takes the worker of the first source's oldest load at once: that load's
// caller is told it was given up, the new key is served. The first source
// asking for more finds no room, as one source alone always does.
TEST(CacheOutage, FirstLoadsAreSharedAmongSources) {
  Capture().Clear();
  FakeClock clock;
  Loader loader;
  loader.Hang([](const Key& k) { return k.name.starts_with("unknown"); });
  auto cache = Make(clock, loader, Config().WithMaxWorkers(2).WithMaxUpdateTimeout(minutes(10)));
  const Context flood = WithRequestSource(Context::Background(), SourceAddress::V4({127, 0, 0, 1}));
  const Context other = WithRequestSource(Context::Background(), SourceAddress::V4({127, 0, 0, 2}));
  std::vector<Result<Val>> unknown(2, Fail(Error("unset")));
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back(
        [&, i] { unknown[i] = cache->GetOrLoad(flood, {"unknown-" + std::to_string(i)}); });
    ASSERT_TRUE(loader.AwaitRunning(i + 1));
  }
  auto refused = cache->GetOrLoad(flood, {"unknown-2"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().ends_with("all update workers are busy"));

  auto served = cache->GetOrLoad(other, {"real"});
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(served->v, "v-real");
  callers[0].join();
  ASSERT_FALSE(unknown[0]);
  EXPECT_EQ(unknown[0].error().Message(),
            "cache.update: cache.update: given up to free a worker for another key");
  auto lines = Capture().WithMessage("cache.update: call given up to free a worker");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("key"), "unknown-0");
  EXPECT_EQ(lines[0].Text("for"), "real");
  EXPECT_EQ(loader.calls, 3);
  loader.DropHung();  // the caller still waiting returns before the cache goes
  callers[1].join();
}

// Refreshes that hung through an outage hold every worker. Once the source
// answers a new key's call (which took a worker on the cache's guess),
// every other new key takes the worker of a call known to hang, while the
// calls of the new keys still run.
TEST(CacheOutage, OnceTheSourceAnswersCallsItTookBeforeMakeRoomForEveryNewKey) {
  FakeClock clock;
  Loader loader;
  auto cache = Make(clock, loader,
                    Config()
                        .WithMaxWorkers(3)
                        .WithUpdateTimeout(Duration::zero())
                        .WithMaxUpdateTimeout(minutes(10)));
  const std::vector<std::string> held = {"s0", "s1", "s2"};
  for (const auto& k : held) ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {k}));
  clock.Advance(seconds(61));
  loader.Hang(kAll);
  for (const auto& k : held) EXPECT_EQ(cache->GetOrLoad(Context::Background(), {k})->v, "v-" + k);
  ASSERT_TRUE(loader.AwaitRunning(3));
  clock.Advance(seconds(10));

  // The source is back: each new key's call is answered, and its loader
  // then waits, holding its worker.
  loader.Hang(kNone);
  loader.says_answered = true;
  loader.block = true;
  std::vector<std::thread> callers;
  std::vector<Result<Val>> got(3, Fail(Error("unset")));
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back(
        [&, i] { got[i] = cache->GetOrLoad(Context::Background(), {"r" + std::to_string(i)}); });
    ASSERT_TRUE(loader.AwaitCalls(7 + i));
  }
  // The hung refreshes were given up; the new keys' calls run.
  EXPECT_TRUE(loader.AwaitRunning(3));
  loader.block = false;
  for (auto& t : callers) t.join();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().Message();
    EXPECT_EQ(got[i]->v, "v-r" + std::to_string(i));
  }
  for (const auto& k : held) EXPECT_EQ(cache->GetCurrent({k})->v, "v-" + k);
  EXPECT_TRUE(loader.AwaitRunning(0));
}

// A failed call backs its key off: until the wait has passed, lookups get
// what the call gave them without a call. A refusal (which the probe of an
// outage leaves alone) shows the wait alone: it starts at a second and
// doubles up to a quarter of the record's lifetime, each failed call writes
// one Error line with the failures in a row and the wait, and every lookup
// gets the refusal, also with an expired record held, which stays held
// and is refreshed by the first call after the wait that succeeds.
TEST(CacheBackoff, AFailedCallBacksTheKeyOff) {
  const Duration waits[] = {seconds(1), seconds(2),  seconds(4),
                            seconds(8), seconds(15), seconds(15)};
  const Error refusal = Refusal(Error("non-successful status code: 403"));
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "an expired record held" : "nothing held");
    Capture().Clear();
    FakeClock clock;
    Loader loader;
    std::atomic<bool> failing{!held};
    loader.answer = [&](const Key& k) -> Result<std::optional<Val>> {
      if (failing) return Fail(refusal);
      return Val{"v-" + k.name};
    };
    auto cache = Make(clock, loader);  // records live 60 s
    if (held) {
      ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
      clock.Advance(seconds(61));
      failing = true;
    }
    const int before = loader.calls;
    auto lookup = [&] {
      auto r = cache->GetOrLoad(Context::Background(), {"k"});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "cache.update: cache.update: failed to update from external: non-successful "
                "status code: 403");
      EXPECT_TRUE(IsRefusal(r.error()));
    };
    for (int i = 0; i < 6; ++i) {
      lookup();
      EXPECT_EQ(loader.calls, before + i + 1);
      clock.Advance(waits[i] - milliseconds(1));
      lookup();
      lookup();
      EXPECT_EQ(loader.calls, before + i + 1);
      clock.Advance(milliseconds(1));
    }
    EXPECT_EQ(cache->GetCurrent({"k"}).has_value(), held);
    auto lines = Capture().WithMessage("cannot get update for cacheEntry cache");
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(lines[i].level, logging::Level::kError);
      EXPECT_EQ(lines[i].Int("failures"), i + 1);
      EXPECT_EQ(DurationAttr(lines[i], "retryIn"), waits[i]);
    }
    EXPECT_TRUE(
        Capture().WithMessage("Cache.update: update failed; returning cached value").empty());

    failing = false;
    EXPECT_EQ(cache->GetOrLoad(Context::Background(), {"k"})->v, "v-k");
    // A failure after the recovery waits a second again.
    clock.Advance(seconds(61));
    failing = true;
    Capture().Clear();
    lookup();
    lines = Capture().WithMessage("cannot get update for cacheEntry cache");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Int("failures"), 1);
    EXPECT_EQ(DurationAttr(lines[0], "retryIn"), seconds(1));
  }
}

// An outage serves the expired record (or, with nothing held, the failure)
// and backs the key off like a refusal, but the key keeps the cache's probe:
// asked all the time, it calls once a second, not once per request and not
// once per wait, so that the source's return is seen a second after it.
TEST(CacheBackoff, AnOutageIsProbedOnceASecond) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "an expired record held" : "nothing held");
    Capture().Clear();
    FakeClock clock;
    Loader loader;
    loader.clock = &clock;
    std::atomic<bool> failing{!held};
    loader.answer = [&](const Key& k) -> Result<std::optional<Val>> {
      if (failing) return Fail(Error("connection refused"));
      return Val{"v-" + k.name};
    };
    auto cache = Make(clock, loader);
    if (held) {
      ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {"k"}));
      clock.Advance(seconds(61));
      failing = true;
    }
    const int before = loader.calls;
    const TimePoint start = clock.Now();
    for (int i = 0; i < 40; ++i) {
      auto r = cache->GetOrLoad(Context::Background(), {"k"});
      ASSERT_EQ(r.has_value(), held);
      clock.Advance(milliseconds(250));
    }
    EXPECT_EQ(loader.calls, before + 10);
    const std::vector<TimePoint> at = loader.EnteredAt();
    for (std::size_t i = at.size() - 10; i < at.size(); ++i) {
      EXPECT_EQ(at[i] - start, seconds(i - (at.size() - 10)));
    }
    EXPECT_EQ(Capture().WithMessage("Cache.update: update failed; returning cached value").size(),
              held ? 10u : 0u);

    // Back: the next probe, a second after the last call, is served.
    failing = false;
    auto r = cache->GetOrLoad(Context::Background(), {"k"});
    EXPECT_EQ(loader.calls, before + 11);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->v, "v-k");
  }
}

// A call of a failing key that the source answers shows it is back: every
// other key's back-off ends with it, and each asks at its next lookup.
TEST(CacheBackoff, TheSourcesReturnEndsEveryBackoff) {
  FakeClock clock;
  Loader loader;
  std::atomic<bool> failing{false};
  loader.answer = [&](const Key& k) -> Result<std::optional<Val>> {
    if (failing) return Fail(Error("connection refused"));
    return Val{"v-" + k.name};
  };
  auto cache = Make(clock, loader);
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(cache->GetOrLoad(Context::Background(), {k}));
  clock.Advance(seconds(61));
  failing = true;
  // Failed twice each: their next calls would wait until 3 s from now.
  for (int round = 0; round < 2; ++round) {
    for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(cache->GetOrLoad(Context::Background(), {k}));
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(loader.calls, 9);

  failing = false;
  EXPECT_TRUE(cache->GetOrLoad(Context::Background(), {"a"}));  // the cache's probe
  EXPECT_EQ(loader.calls, 10);
  for (const char* k : {"b", "c"}) {
    auto r = cache->GetOrLoad(Context::Background(), {k});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, std::string("v-") + k);
  }
  EXPECT_EQ(loader.calls, 12);
}

// The source saying a key is gone is an answer, not a failure, and a
// failure the cache is told not to back off on is the caller's own: the
// next lookup asks again.
TEST(CacheBackoff, AnswersThatAreNoFailureOfTheSourceAreAskedAgainAtOnce) {
  struct Case {
    const char* name;
    Error error;
    std::vector<TestCache::CacheOption> opts;
  };
  const Case cases[] = {
      {"not found", Error::Wrap("gone", ErrNotFound()), {}},
      {"declined", Error("refused token"), {TestCache::WithBackOffOn([](const Error& e) {
         return e.Message() != "refused token";
       })}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Loader loader;
    loader.answer = [&](const Key&) { return Result<std::optional<Val>>(Fail(c.error)); };
    auto cache = Make(clock, loader, Config(), c.opts);
    EXPECT_FALSE(cache->GetOrLoad(Context::Background(), {"k"}));
    EXPECT_FALSE(cache->GetOrLoad(Context::Background(), {"k"}));
    EXPECT_EQ(loader.calls, 2);
  }
}

}  // namespace
}  // namespace brenvix::cache
