// A refreshing cache: records that are expensive to fetch, kept in a bounded
// LRU map until their lifetime ends. A key has at most one load in flight:
// a caller that finds one joins it rather than starting another, also when
// the callers before it have stopped waiting, so a source that hangs holds
// one worker per key and not one per request. Loads run in background
// worker tasks under the cache's own context, bounded by a worker pool, and
// a caller that holds an expired record gets it back when the refresh is
// slow.
//
// A fresh hit is answered from the calling thread's front (cache_front.h)
// without the map's lock: the front tells the map of its hits with a mark
// the map reads when it must evict, so that an entry read only through
// fronts is spared once (the LRU order is otherwise kept by the map's own
// reads and stores).
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/core/blocking.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/saturating.h"
#include "platform/sync/lru.h"
#include "platform/sync/semaphore.h"
#include "token-issuer/cache/cache_config.h"
#include "token-issuer/cache/cache_front.h"
#include "token-issuer/cache/cache_support.h"
#include "token-issuer/cache/worker_threads.h"

namespace brenvix::cache {

// What the cache needs of its key: equality, a hash and a text form.
template <typename K>
concept CacheKey = std::equality_comparable<K> && requires(const K& k) {
  { k.String() } -> std::convertible_to<std::string>;
  { std::hash<K>{}(k) } -> std::convertible_to<std::size_t>;
};

// The key as log lines name it: its `LogText()` where it has one (a key
// that holds a URL, whose userinfo stays out of the log), else its text
// form.
template <typename K>
std::string KeyLogText(const K& key, const std::string& text) {
  if constexpr (requires {
                  { key.LogText() } -> std::convertible_to<std::string>;
                }) {
    return key.LogText();
  } else {
    return text;
  }
}

// What the cache needs of its value: its own lifetime (0 or less: default).
template <typename V>
concept CacheValue = std::copyable<V> && requires(const V& v) {
  { v.GetCacheMaxAge() } -> std::convertible_to<Duration>;
};

struct NoDetails {};

inline constexpr std::size_t kIdleLoadThreads = 2;

template <typename K, typename V, typename D = NoDetails>
requires CacheKey<K> && CacheValue<V>
class Cache {
 public:
  using UpdateFunc = std::function<Result<std::optional<V>>(const Context&, const K&,
                                                            const std::optional<V>& old)>;
  using UpdateFuncWithDetails = std::function<Result<std::optional<V>>(
      const Context&, const K&, const std::optional<V>& old, const D& details)>;
  using OnEvict = std::function<void(const K&, const V&)>;
  // Decides whether a loaded value may be stored over what is held now
  // (nullptr: nothing); runs in one step with the store, under the map's
  // lock, so it must be quick and must not call into the cache.
  using Admit = std::function<bool(const V* held, const V& loaded)>;
  // Told, outside the map's lock, of a held value that a store replaced.
  using OnReplace = std::function<void(const K&, const V& replaced, const V& stored)>;
  using CacheOption = std::function<void(Cache&)>;

  static CacheOption WithOnEvictOption(OnEvict on_evict) {
    return [f = std::move(on_evict)](Cache& c) { c.state_->on_evict = f; };
  }
  static CacheOption WithAdmit(Admit admit) {
    return [f = std::move(admit)](Cache& c) { c.state_->admit = f; };
  }
  static CacheOption WithOnReplace(OnReplace on_replace) {
    return [f = std::move(on_replace)](Cache& c) { c.state_->on_replace = f; };
  }
  // Replaces the clock (tests).
  static CacheOption WithClock(Clock* clock) {
    return [clock](Cache& c) { c.state_->clock = clock; };
  }

  static Result<std::shared_ptr<Cache>> NewWithDetails(const Context& ctx, CacheConfig cfg,
                                                       UpdateFuncWithDetails update,
                                                       std::vector<CacheOption> options = {}) {
    if (!update) return Failf("updateFunc cannot be nil");
    std::shared_ptr<Cache> cache(new Cache(ctx, cfg, std::move(update)));
    for (auto& opt : options) opt(*cache);
    std::weak_ptr<State> weak = cache->state_;
    typename Lru::EvictFn evict;
    if (cache->state_->on_evict) {
      evict = [weak](const K& k, const Entry& e) {
        if (auto s = weak.lock(); s && s->on_evict) s->on_evict(k, e.value);
      };
    }
    // Read through a front since it last came up: spared once.
    auto spare = [](const Entry& e) {
      return e.read_mark->load(std::memory_order_relaxed) &&
             e.read_mark->exchange(false, std::memory_order_relaxed);
    };
    auto lru = Lru::New(cfg.capacity, std::move(evict), spare);
    if (!lru) return Fail(Error::Wrap("cannot create LRU cache", lru.error()));
    cache->state_->lru = std::move(*lru);
    return cache;
  }

  static Result<std::shared_ptr<Cache>> New(
      const Context& ctx, CacheConfig cfg, UpdateFunc update,
      std::vector<CacheOption> options = {}) requires std::same_as<D, NoDetails> {
    if (!update) return Failf("updateFunc cannot be nil");
    return NewWithDetails(
        ctx, cfg,
        [f = std::move(update)](const Context& c, const K& k, const std::optional<V>& old,
                                const D&) { return f(c, k, old); },
        std::move(options));
  }

  // Where waiting is not allowed (NoBlockingScope), only a fresh value is
  // answered; anything else fails with ErrWouldBlock and starts nothing.
  // `query` is the key or a view of it (KeyQuery): a key is built only when
  // the thread's front has no fresh answer.
  template <typename Q>
  requires KeyQuery<Q, K> Result<V> GetOrLoadWithDetails(const Context& ctx, const Q& query,
                                                         const D& details) {
    State& s = *state_;
    const std::size_t hash = std::hash<Q>{}(query);
    // Read before the map, so that a change made after the map was read
    // leaves the slot filled from it unanswered.
    const std::uint64_t generation = s.lru->Changes();
    const TimePoint now = s.clock->Now();
    if (auto* slot = Front::Find(s.id, generation, hash, query)) {
      if (!(now > slot->expired_at)) {
        MarkRead(*slot->read_mark);
        return *slot->value;
      }
    }
    if constexpr (std::same_as<Q, K>) {
      return LookUp(ctx, query, hash, generation, now, details);
    } else {
      return LookUp(ctx, query.Key(), hash, generation, now, details);
    }
  }

  Result<V> GetOrLoadWithDetails(const Context& ctx, const K& key, const D& details) {
    return GetOrLoadWithDetails<K>(ctx, key, details);
  }
  Result<V> GetOrLoad(const Context& ctx, const K& key) {
    return GetOrLoadWithDetails<K>(ctx, key, D{});
  }
  template <typename Q>
  requires KeyQuery<Q, K> Result<V> GetOrLoad(const Context& ctx, const Q& query) {
    return GetOrLoadWithDetails(ctx, query, D{});
  }

  // The held value, fresh or expired, without loading.
  Result<V> GetCurrent(const K& key) {
    if (auto e = state_->lru->Get(key)) return e->value;
    return Fail(ErrNotFound());
  }

  void Remove(const K& key) { state_->lru->Remove(key); }

  const CacheConfig& config() const { return state_->cfg; }

  // For tests: waits until every load started so far has ended.
  void TestAwaitLoads() { worker_threads_.JoinAll(); }

  // Loads still running are cancelled and waited for: no worker outlives
  // the cache that started it.
  ~Cache() {
    stop_();
    worker_threads_.JoinAll();
  }

 private:
  struct Entry {
    V value;
    TimePoint expired_at;
    // Set by a front that answered from this entry; cleared when the entry
    // is spared an eviction. One per stored value, shared with the fronts.
    std::shared_ptr<std::atomic<bool>> read_mark = std::make_shared<std::atomic<bool>>(false);
  };
  using Lru = sync::LRU<K, Entry>;
  using Front = internal::Front<K, V>;

  // The one load of a key in flight: started by the caller that found none
  // and joined by every later caller until its loader returns, so that a
  // key never has two loader calls at once however long one takes. Guarded
  // by its own mutex; at most one value or error ever arrives.
  struct Flight {
    Flight(bool missing, TimePoint started) : missing(missing), started(started) {}
    const bool missing;                          // started with nothing held for the key
    const TimePoint started;                     // on the cache's clock
    Context update_ctx = Context::Background();  // set before the flight is shared
    CancelFunc cancel;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<V> value;
    std::optional<Error> error;
    bool none = false;      // the loader returned neither value nor error
    bool ended = false;     // the loader has returned
    bool ctx_done = false;  // the update context has ended
    int waiting = 0;        // callers waiting with nothing held
  };

  // One caller's own reasons to stop waiting, under its flight's mutex.
  struct Waiter {
    bool timer_fired = false;
    bool caller_gone = false;
  };

  // Everything a worker task may touch after the caller has gone.
  struct State {
    const std::uint64_t id = internal::NextCacheId();  // names the cache in fronts
    Context ctx = Context::Background();
    CacheConfig cfg;
    UpdateFuncWithDetails loader;
    Clock* clock = &SystemClock();
    OnEvict on_evict;
    Admit admit;
    OnReplace on_replace;
    std::unique_ptr<Lru> lru;
    std::mutex flights_mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;  // by the key's text
    std::unique_ptr<sync::WeightedSemaphore> workers;
    CacheLog log;
  };

  Cache(const Context& ctx, CacheConfig cfg, UpdateFuncWithDetails loader)
      : state_(std::make_shared<State>()) {
    state_->ctx = ctx.WithCancel(&stop_);
    state_->cfg = cfg;
    state_->loader = std::move(loader);
    state_->workers = std::make_unique<sync::WeightedSemaphore>(cfg.maxUpdateWorkers);
  }

  bool IsExpired(const Entry& e) const { return state_->clock->Now() > e.expired_at; }

  // The map's answer, remembered in the thread's front when it is fresh.
  Result<V> LookUp(const Context& ctx, const K& key, std::size_t hash, std::uint64_t generation,
                   TimePoint now, const D& details) {
    if (auto e = state_->lru->Get(key); e && !(now > e->expired_at)) {
      Remember(key, hash, generation, *e);
      return std::move(e->value);
    }
    return Load(ctx, key, details);
  }

  void Remember(const K& key, std::size_t hash, std::uint64_t generation, const Entry& e) {
    auto* room = Front::Room(state_->id, generation, hash, key);
    if (room == nullptr) return;
    auto& slot = *room;
    slot.cache = state_->id;
    slot.generation = generation;
    slot.hash = hash;
    if (!slot.key || !(*slot.key == key)) slot.key = key;
    if constexpr (ThreadCopyable<V>) {
      slot.value = e.value.ThreadCopy();
    } else {
      slot.value = e.value;
    }
    slot.expired_at = e.expired_at;
    slot.read_mark = e.read_mark;
  }

  // Written once until the entry is next spared: hits read the line only.
  static void MarkRead(std::atomic<bool>& mark) {
    if (!mark.load(std::memory_order_relaxed)) mark.store(true, std::memory_order_relaxed);
  }

  Result<V> Load(const Context& ctx, const K& key, const D& details) {
    // Where waiting is not allowed a load is refused at once, before
    // anything is started or joined.
    if (auto st = CheckBlocking("cache::Cache::Load"); !st) return Fail(st.error());
    Result<std::optional<V>> r = LoadBody(ctx, key, details, key.String());
    if (!r) return Fail(Error::Wrap("cache.update", r.error()));
    if (r->has_value()) return std::move(**r);
    return Fail(ErrNotFound());
  }

  // Joins the key's load in flight, or starts it, and waits for it: with
  // nothing held up to the load's deadline (or until the caller goes), with
  // an expired value held no longer than the stale wait after the load
  // began, after which the expired value is answered while the load goes
  // on. A load whose context has ended (its deadline passed, or its last
  // waiter left) is replaced by the next caller.
  Result<std::optional<V>> LoadBody(const Context& ctx, const K& key, const D& details,
                                    const std::string& text) {
    std::shared_ptr<State> s = state_;
    std::optional<Entry> held = s->lru->Get(key);
    if (held && !IsExpired(*held)) return std::optional<V>(held->value);

    std::shared_ptr<Flight> flight;
    bool started = false;
    {
      std::lock_guard lock(s->flights_mu);
      auto it = s->flights.find(text);
      if (it != s->flights.end() && !it->second->update_ctx.Done()) {
        flight = it->second;
      } else {
        // Looked up again: a load that ended meanwhile stored its value
        // before it left the map.
        held = s->lru->Get(key);
        if (held && !IsExpired(*held)) return std::optional<V>(held->value);
        // Loads are bounded: with every worker busy the caller learns it
        // at once instead of queueing for a unit until the load's deadline.
        if (!s->workers->TryAcquire()) {
          Error err = Error::Wrap("cache.update: failed to acquire worker from pool",
                                  Error("all update workers are busy"));
          s->log.UpdateFailed(ctx, err, KeyLogText(key, text));
          if (!held) return Fail(std::move(err));
          return std::optional<V>(held->value);
        }
        flight = std::make_shared<Flight>(!held.has_value(), s->clock->Now());
        // The deadline runs on real time, whatever clock the cache was given.
        flight->update_ctx = s->ctx.WithTimeout(s->cfg.maxUpdateTimeout, &flight->cancel);
        s->flights.insert_or_assign(text, flight);
        started = true;
      }
      // Counted while the flight is found, so that a waiter leaving now
      // does not take the load away from this one.
      if (!held) {
        std::lock_guard l(flight->mu);
        ++flight->waiting;
      }
    }
    const bool missing = !held.has_value();
    std::optional<V> old;
    if (!missing) old = held->value;
    if (started) {
      worker_threads_.Spawn(
          [s, flight, key, old, details, text] { Worker(s, flight, key, old, details, text); });
    }

    auto w = std::make_shared<Waiter>();
    auto notify = [flight, w](bool Waiter::*flag) {
      {
        std::lock_guard l(flight->mu);
        if (flag) {
          (*w).*flag = true;
        } else {
          flight->ctx_done = true;
        }
      }
      flight->cv.notify_all();
    };
    // With a value held the caller waits out what is left of the stale
    // wait since the load began: a load already that late answers nothing
    // sooner for being waited on again.
    Duration wait = s->cfg.maxUpdateTimeout;
    if (!missing) {
      wait = std::max(Duration::zero(),
                      SaturatingSub(SaturatingAdd(flight->started, s->cfg.fallbackTimeoutWhenStale),
                                    s->clock->Now()));
    }
    std::shared_ptr<Timer> timer;
    if (wait > Duration::zero()) {
      timer = s->clock->AfterFunc(wait, [notify] { notify(&Waiter::timer_fired); });
    } else {
      w->timer_fired = true;
    }
    auto sub = flight->update_ctx.OnDone([notify] { notify(nullptr); });
    // A caller that has gone (its request ended or passed its deadline)
    // stops waiting for a missing key; the last one takes the load with it.
    std::optional<Context::Subscription> caller_sub;
    if (missing) caller_sub.emplace(ctx.OnDone([notify] { notify(&Waiter::caller_gone); }));

    std::unique_lock lock(flight->mu);
    // A loader that has returned without a result for this waiter (it
    // came after the load's context ended) ends the wait as the context
    // did.
    flight->cv.wait(lock, [&] {
      return flight->value || flight->error || flight->none || flight->ended || flight->ctx_done ||
             w->timer_fired || w->caller_gone;
    });
    // A result that was ready when the wait ended is never lost.
    std::optional<V> value = flight->value;
    std::optional<Error> failed = flight->error;
    const bool none = flight->none;
    const bool caller_left = w->caller_gone && !w->timer_fired;
    bool abandon = false;
    if (missing) abandon = --flight->waiting == 0 && flight->missing;
    lock.unlock();
    if (timer) timer->Stop();

    if (value) return value;
    if (failed) {
      // Only the source saying the record is gone (2001) ends a held
      // record; an outage or a garbled answer serves it as a slow one does.
      if (missing || IsNotFound(*failed)) return Fail(std::move(*failed));
      s->log.FailedReturningStale(ctx, KeyLogText(key, text), ExpiredFor(*s, *held), *failed);
      return old;
    }
    if (none) return std::optional<V>();  // neither value nor error: 2001
    if (missing) {
      // Nobody else waits for the answer: the load ends with its last waiter.
      if (abandon) flight->cancel();
      if (caller_left) return Fail(ctx.Err().value_or(ErrContextCanceled()));
      s->log.TimedOut(ctx, KeyLogText(key, text));
      return Fail(ErrNotFound());
    }
    s->log.ReturningStale(ctx, KeyLogText(key, text), ExpiredFor(*s, *held));
    return old;
  }

  static Duration ExpiredFor(const State& s, const Entry& held) {
    return SaturatingSub(s.clock->Now(), held.expired_at);
  }

  static void Worker(std::shared_ptr<State> s, std::shared_ptr<Flight> flight, K key,
                     std::optional<V> old, D details, std::string text) {
    const Context& update_ctx = flight->update_ctx;
    // What the waiters get: nothing once the update context has ended.
    struct Outcome {
      std::optional<V> value;
      std::optional<Error> error;
      bool none = false;
    } outcome;
    // However the loader ends, after its worker unit has been given back
    // and what it loaded stored: the flight leaves the map (unless a new
    // one took its place), so that a caller answered from it starts the
    // next load itself; then its waiters are told and its context is
    // cancelled.
    struct EndOnExit {
      State& s;
      Flight& f;
      const std::string& text;
      Outcome& outcome;
      ~EndOnExit() {
        {
          std::lock_guard l(s.flights_mu);
          auto it = s.flights.find(text);
          if (it != s.flights.end() && it->second.get() == &f) s.flights.erase(it);
        }
        {
          std::lock_guard l(f.mu);
          f.value = std::move(outcome.value);
          f.error = std::move(outcome.error);
          f.none = outcome.none;
          f.ended = true;
        }
        f.cv.notify_all();
        f.cancel();
      }
    } end_on_exit{*s, *flight, text, outcome};

    struct ReleaseOnExit {
      sync::WeightedSemaphore& sem;
      ~ReleaseOnExit() { sem.Release(); }
    };
    std::optional<Result<std::optional<V>>> result;
    {
      ReleaseOnExit release{*s->workers};
      result = SafeCall(s->loader, update_ctx, key, old, details);
    }

    if (!*result) {
      const Error& e = result->error();
      if (IsNotFound(e)) s->lru->Remove(key);
      Error err = Error::Wrap("cache.update: failed to update from external", e);
      s->log.UpdateFailed(update_ctx, err, KeyLogText(key, text));
      if (!update_ctx.Done()) outcome.error = std::move(err);
      return;
    }
    if (!result->value().has_value()) {  // neither value nor error: the waiters report 2001
      if (!update_ctx.Done()) outcome.none = true;
      return;
    }
    const V& v = *result->value();
    Duration lifetime = v.GetCacheMaxAge();
    if (lifetime <= Duration::zero()) lifetime = s->cfg.cacheExpiration;
    auto stored = s->lru->AddIf(
        key, Entry{v, SaturatingAdd(s->clock->Now(), lifetime)},
        [&](const Entry* held) { return !s->admit || s->admit(held ? &held->value : nullptr, v); });
    if (stored.replaced && s->on_replace) s->on_replace(key, stored.replaced->value, v);
    if (!update_ctx.Done()) outcome.value = v;
  }

  // A loader that throws must not end the process: its exception becomes an error.
  static Result<std::optional<V>> SafeCall(const UpdateFuncWithDetails& f, const Context& ctx,
                                           const K& key, const std::optional<V>& old,
                                           const D& details) {
    try {
      return f(ctx, key, old, details);
    } catch (const std::exception& e) {
      return Fail(Error::New("loader failed: {}", e.what()));
    } catch (...) {
      return Fail(Error("loader failed"));
    }
  }

  std::shared_ptr<State> state_;
  CancelFunc stop_;  // ends the cache's own context, the parent of every load
  // A load a request waits for starts on a parked thread, not a new one.
  WorkerThreads worker_threads_{kIdleLoadThreads};
};

}  // namespace brenvix::cache
