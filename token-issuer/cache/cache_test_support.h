// What the refreshing cache's tests share: a key whose text form leaves
// part of it out, a value with its own lifetime, a loader the test drives,
// a record of evictions, and a cache on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/testing/eventually.h"
#include "token-issuer/cache/cache.h"
#include "token-issuer/servertools/testing/capture_log.h"

namespace brenvix::cache::cache_testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Key {
  std::string name;
  int variant = 0;  // not part of the text form
  std::string String() const { return name; }
  bool operator==(const Key&) const = default;
};

struct Val {
  std::string v;
  Duration max_age{};
  Duration GetCacheMaxAge() const { return max_age; }
};

}  // namespace brenvix::cache::cache_testing

template <>
struct std::hash<brenvix::cache::cache_testing::Key> {
  std::size_t operator()(const brenvix::cache::cache_testing::Key& k) const {
    return std::hash<std::string>{}(k.name) ^ static_cast<std::size_t>(k.variant);
  }
};

namespace brenvix::cache::cache_testing {

using TestCache = Cache<Key, Val>;

// The process logger, replaced before the cache first logs (it keeps the
// logger it finds then).
inline servertools::testing::CaptureLog& Capture() {
  static servertools::testing::CaptureLog* capture = [] {
    auto* c = new servertools::testing::CaptureLog();
    logging::SetLogger(c->Logger());
    return c;
  }();
  return *capture;
}
[[maybe_unused]] inline const bool kCaptureInstalled = (Capture(), true);

using brenvix::Eventually;

// A loader the test drives: counts calls, can block until released.
struct Loader {
  std::atomic<int> calls{0};
  std::atomic<bool> block{false};
  std::atomic<bool> saw_cancel{false};
  std::function<Result<std::optional<Val>>(const Key&)> answer = [](const Key& k) {
    return Result<std::optional<Val>>(Val{"v-" + k.name});
  };

  // Until the loader has been entered `n` times in all.
  bool AwaitCalls(int n) {
    return Eventually([&] { return calls >= n; });
  }

  TestCache::UpdateFunc Fn() {
    return [this](const Context& ctx, const Key& k, const std::optional<Val>&) {
      ++calls;
      while (block) {
        if (Status waited = ctx.WaitFor(milliseconds(5)); !waited) {
          saw_cancel = true;
          return Result<std::optional<Val>>(Fail(waited.error()));
        }
      }
      return answer(k);
    };
  }
};

struct Evictions {
  std::mutex mu;
  std::vector<std::string> keys;
  TestCache::CacheOption Option() {
    return TestCache::WithOnEvictOption([this](const Key& k, const Val&) {
      std::lock_guard l(mu);
      keys.push_back(k.name);
    });
  }
};

inline CacheConfig Config() {
  return NewWCCacheConfig()
      .WithCacheExpiration(seconds(60))
      .WithUpdateTimeout(milliseconds(200))
      .WithMaxUpdateTimeout(seconds(5));
}

inline std::shared_ptr<TestCache> Make(FakeClock& clock, Loader& loader, CacheConfig cfg = Config(),
                                       std::vector<TestCache::CacheOption> opts = {}) {
  opts.push_back(TestCache::WithClock(&clock));
  return *TestCache::New(Context::Background(), cfg, loader.Fn(), std::move(opts));
}

// Waits until the caller has armed its wait timer on the fake clock.
inline void AwaitTimer(FakeClock& clock, std::size_t n = 1) {
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() >= n; }))
      << clock.PendingTimers() << " timers";
}

}  // namespace brenvix::cache::cache_testing
