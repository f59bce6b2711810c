// What the refreshing cache's tests share: a key whose text form leaves
// part of it out, a value with its own lifetime, a loader the test drives,
// a record of evictions, and a cache on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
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

// A loader the test drives: counts calls, can block until released, and
// can hang as a source does that takes calls and never answers them.
struct Loader {
  std::atomic<int> calls{0};
  std::atomic<bool> block{false};
  std::atomic<bool> saw_cancel{false};
  // Says the source has answered as soon as it is called (a loader that
  // then waits for what the record needs).
  std::atomic<bool> says_answered{false};
  std::function<Result<std::optional<Val>>(const Key&)> answer = [](const Key& k) {
    return Result<std::optional<Val>>(Val{"v-" + k.name});
  };

  // Until the loader has been entered `n` times in all.
  bool AwaitCalls(int n) {
    return Eventually([&] { return calls >= n; });
  }
  // Until `n` calls are in progress.
  bool AwaitRunning(int n) {
    return Eventually([&] { return Running() == n; });
  }
  int Running() {
    std::lock_guard l(mu_);
    return static_cast<int>(running_.size());
  }
  // Calls in progress that hang or are blocked: none of them answers.
  int Hanging() {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& [_, call] : running_) n += call.hang || block;
    return n;
  }
  // When each call came, on `clock` (set before the first call).
  Clock* clock = nullptr;
  std::vector<TimePoint> EnteredAt() {
    std::lock_guard l(mu_);
    return entered_;
  }
  // The most calls of one key in progress at once whose contexts had not
  // ended (calls the cache gave up may take a moment to return).
  int MostLive(const std::string& name) {
    std::lock_guard l(mu_);
    return most_live_[name];
  }
  // Calls of the keys `f` holds, entered while it does, hang until their
  // context ends: also once it holds nothing any more, as the calls a
  // source took during an outage stay unanswered after it answers new ones.
  void Hang(std::function<bool(const Key&)> f) {
    std::lock_guard l(mu_);
    hangs_ = std::move(f);
  }
  // Drops the calls that hang, as a source's restart resets the
  // connections it held: each fails at once.
  void DropHung() { drop_hung_ = true; }

  TestCache::UpdateFunc Fn() {
    return [this](const Context& ctx, const Key& k, const std::optional<Val>&) {
      // Before the count: a test that saw the call has seen it answered.
      if (says_answered) SourceAnswered(ctx);
      ++calls;
      bool hang = false;
      int id = 0;
      {
        std::lock_guard l(mu_);
        hang = hangs_(k);
        id = ++next_id_;
        running_.emplace(id, Running_{k.name, ctx, hang});
        if (clock) entered_.push_back(clock->Now());
        int live = 0;
        for (const auto& [_, call] : running_) live += call.name == k.name && !call.ctx.Done();
        most_live_[k.name] = std::max(most_live_[k.name], live);
      }
      struct Leave {
        Loader& l;
        int id;
        ~Leave() {
          std::lock_guard g(l.mu_);
          l.running_.erase(id);
        }
      } leave{*this, id};
      while (block || hang) {
        if (hang && drop_hung_) return Result<std::optional<Val>>(Fail(Error("connection reset")));
        if (Status waited = ctx.WaitFor(milliseconds(5)); !waited) {
          saw_cancel = true;
          return Result<std::optional<Val>>(Fail(waited.error()));
        }
      }
      return answer(k);
    };
  }

 private:
  std::mutex mu_;
  std::atomic<bool> drop_hung_{false};
  std::function<bool(const Key&)> hangs_ = [](const Key&) { return false; };
  int next_id_ = 0;
  struct Running_ {
    std::string name;
    Context ctx;
    bool hang;
  };
  std::map<int, Running_> running_;  // by call
  std::vector<TimePoint> entered_;
  std::map<std::string, int> most_live_;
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
