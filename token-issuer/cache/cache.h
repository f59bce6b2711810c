// A refreshing cache: records that are expensive to fetch, kept in a bounded
// LRU map until their lifetime ends. A key has at most one load in flight:
// a caller that finds one joins it rather than starting another, also when
// the callers before it have stopped waiting. The load makes one call to
// the source at a time, and a second beside it only when the first looks
// hung (load_calls.h), so a source that hangs holds at most two calls per
// key, never one per request, and one that comes back is used at once even
// while the calls it took before stay unanswered. With every worker busy
// the loads are shared among the sources of the requests that asked for
// them. A call that fails backs the key off (backoff.h; WithBackOffOn may
// spare failures of the caller's own): until a wait that grows with each
// failure in a row has passed, or the source answers again, its callers
// get what its failure gave them without a call, but for the cache's probe.
// Loads run in background worker tasks under the cache's own context,
// bounded by a worker pool, and a caller that holds an expired record gets
// it back when the refresh is slow or the source is down, not when the
// source refuses it.
//
// A fresh hit is answered from the calling thread's front (cache_front.h)
// without the map's lock: the front tells the map of its hits with a mark
// the map reads when it must evict, so that an entry read only through
// fronts is spared once (the LRU order is otherwise kept by the map's own
// reads and stores).
#pragma once

#include <algorithm>
#include <any>
#include <atomic>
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
#include <vector>

#include "platform/core/blocking.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/saturating.h"
#include "platform/core/source_address.h"
#include "platform/sync/lru.h"
#include "token-issuer/cache/backoff.h"
#include "token-issuer/cache/cache_config.h"
#include "token-issuer/cache/cache_front.h"
#include "token-issuer/cache/cache_support.h"
#include "token-issuer/cache/load_calls.h"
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
  // Whether a call's failure backs its key off (without the option, every
  // failure does). One it declines, as an answer that depends on the
  // caller's own credentials, reaches only the lookups that shared the
  // call. Runs under the cache's lock: quick, and never into the cache.
  using BacksOff = std::function<bool(const Error& failure)>;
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
  static CacheOption WithBackOffOn(BacksOff backs_off) {
    return [f = std::move(backs_off)](Cache& c) { c.state_->backs_off = f; };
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
      return e.state->read_mark.load(std::memory_order_relaxed) &&
             e.state->read_mark.exchange(false, std::memory_order_relaxed);
    };
    auto lru = Lru::New(cfg.capacity, std::move(evict), spare);
    if (!lru) return Fail(Error::Wrap("cannot create LRU cache", lru.error()));
    cache->state_->lru = std::move(*lru);
    cache->state_->failed =
        std::move(*sync::LRU<std::string, internal::Backoff>::New(cfg.capacity));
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
  // For tests: the calls to the loader started so far, and those whose
  // outcome the cache has taken in.
  int TestCallsStarted() const { return state_->started.load(); }
  int TestCallsEnded() const { return state_->ended.load(); }

  // Loads still running are cancelled and waited for: no worker outlives
  // the cache that started it.
  ~Cache() {
    stop_();
    worker_threads_.JoinAll();
  }

 private:
  // What a stored value shares with the fronts and with later lookups.
  struct EntryState {
    // Set by a front that answered from the entry; cleared when the entry
    // is spared an eviction.
    std::atomic<bool> read_mark{false};
    // The key's failed refreshes while this value is held (the cache's mutex).
    internal::Backoff backoff;
  };
  struct Entry {
    V value;
    TimePoint expired_at;
    std::shared_ptr<EntryState> state = std::make_shared<EntryState>();
  };
  using Lru = sync::LRU<K, Entry>;
  using Front = internal::Front<K, V>;

  // The one load of a key in flight: started by the caller that found none
  // and joined by every later caller until it has its answer, so that a key
  // never has more calls than the rules of load_calls.h allow however long
  // one takes. Guarded by the cache's mutex.
  struct Flight : internal::FlightCore {
    using FlightCore::FlightCore;
    // Its answer, once ended: a value, an error, neither (2001), or none
    // at all when its calls ran out of time.
    std::optional<V> value;
    std::optional<Error> error;
    bool none = false;
  };

  // One caller's own reasons to stop waiting, under the cache's mutex.
  struct Waiter {
    bool timer_fired = false;
    bool caller_gone = false;
  };

  using After = internal::After;

  // Everything a worker task may touch after the caller has gone.
  struct State {
    explicit State(CacheConfig c) : cfg(c), calls(c.maxUpdateWorkers) {}
    const std::uint64_t id = internal::NextCacheId();  // names the cache in fronts
    Context ctx = Context::Background();
    CacheConfig cfg;
    UpdateFuncWithDetails loader;
    Clock* clock = &SystemClock();
    OnEvict on_evict;
    Admit admit;
    OnReplace on_replace;
    BacksOff backs_off;
    std::unique_ptr<Lru> lru;
    // The failed loads of keys with nothing held, by text: their back-off.
    std::unique_ptr<sync::LRU<std::string, internal::Backoff>> failed;
    std::mutex mu;  // the flights, their calls and the back-offs of held keys
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;  // by the key's text
    internal::LoadCalls calls;
    std::atomic<int> started{0};  // calls started and ended, for tests
    std::atomic<int> ended{0};
    CacheLog log;
  };

  Cache(const Context& ctx, CacheConfig cfg, UpdateFuncWithDetails loader)
      : state_(std::make_shared<State>(cfg)) {
    state_->ctx = ctx.WithCancel(&stop_);
    state_->loader = std::move(loader);
  }

  bool IsExpired(const Entry& e) const { return state_->clock->Now() > e.expired_at; }
  static bool IsExpired(const State& s, const Entry& e) { return s.clock->Now() > e.expired_at; }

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
    slot.read_mark = std::shared_ptr<std::atomic<bool>>(e.state, &e.state->read_mark);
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

  // How a caller came to its key's load: the load it waits for, or its
  // answer at once.
  struct Entered {
    std::shared_ptr<Flight> flight;
    std::optional<Result<std::optional<V>>> answer;
    bool busy = false;  // every worker busy and none to be freed
  };
  static Entered AnswerNow(Result<std::optional<V>> r) {
    Entered e;
    e.answer.emplace(std::move(r));
    return e;
  }

  // What a caller's wait for its load came to.
  struct Waited {
    bool ended = false;        // the load has its answer
    bool caller_left = false;  // the caller went before it, nothing held
    std::optional<V> value;
    std::optional<Error> error;
    bool none = false;  // neither value nor error: 2001
  };

  // The load of a missing or expired key. A key has at most one load in
  // flight, which every caller joins until it has its answer; a caller
  // waits for it as long as what is held allows, then gets what the
  // load's answer (or its absence) gives for what it holds.
  Result<std::optional<V>> LoadBody(const Context& ctx, const K& key, const D& details,
                                    const std::string& text) {
    std::shared_ptr<State> s = state_;
    std::optional<Entry> held = s->lru->Get(key);
    if (held && !IsExpired(*held)) return std::optional<V>(held->value);

    After after(&worker_threads_);
    Entered in = Enter(ctx, key, details, text, held, after);
    after.Run();
    if (in.busy) {
      Error err = Error::Wrap("cache.update: failed to acquire worker from pool",
                              Error("all update workers are busy"));
      s->log.UpdateFailed(ctx, err, KeyLogText(key, text));
      if (!held) return Fail(std::move(err));
      return std::optional<V>(held->value);
    }
    if (in.answer) return std::move(*in.answer);
    Waited w = Wait(ctx, key, details, in.flight, held.has_value(), after);
    return Answer(ctx, key, text, held, std::move(w));
  }

  // Joins the key's load in flight, or starts one, unless the key's
  // back-off or a full worker pool answers the caller at once. `held` is
  // looked up again once no load is found: one that ended meanwhile
  // stored its value before it left.
  Entered Enter(const Context& ctx, const K& key, const D& details, const std::string& text,
                std::optional<Entry>& held, After& after) {
    const std::shared_ptr<State>& s = state_;
    std::lock_guard lock(s->mu);
    const TimePoint now = s->clock->Now();
    if (std::shared_ptr<Flight> flight = Joinable(*s, text, after)) {
      if (!held) ++flight->waiting;
      MaybeRetry(s, flight, key, details, now, after);
      return {flight};
    }
    held = s->lru->Get(key);
    if (held && !IsExpired(*held)) return AnswerNow(std::optional<V>(held->value));
    const internal::LoadCalls::Requester asker{nullptr, SourceOf(ctx)};
    if (std::optional<internal::Backoff> b = BackoffOf(*s, held, text);
        b && internal::Holds(*b, now, s->calls.era())) {
      // A call for the key failed a moment ago: no new one yet but the
      // cache's probe, and meanwhile its callers get what it gave them.
      if (!internal::MayProbe(*b, now) || !s->calls.HasRoom() || !s->calls.TakeProbe(now)) {
        if (held && internal::ServesHeld(*b->error)) {
          return AnswerNow(std::optional<V>(held->value));
        }
        return AnswerNow(Fail(*b->error));
      }
    } else if (!s->calls.HasRoom() &&
               (held || !MakeRoom(*s, asker, KeyLogText(key, text), now, false, after))) {
      // Loads are bounded: with every worker busy the caller learns it at
      // once instead of queueing for one, unless a first load takes the
      // room of a source that holds more or of a call that looks hung.
      Entered e;
      e.busy = true;
      return e;
    }
    auto flight =
        std::make_shared<Flight>(text, KeyLogText(key, text), !held.has_value(), now, asker.source);
    s->flights.insert_or_assign(text, flight);
    if (!held) ++flight->waiting;
    StartCall(s, flight, key, held ? std::optional<V>(held->value) : std::nullopt, details, now,
              after);
    return {flight};
  }

  // With a value held the caller waits out what is left of the stale wait
  // since the load began: a load already that late answers nothing sooner
  // for being waited on again. With nothing held it waits up to the load's
  // deadline, or until it goes itself (its request ended or passed its
  // deadline; the last such caller takes the load with it), and looks
  // again now and then, to start a call beside one that hangs.
  Waited Wait(const Context& ctx, const K& key, const D& details,
              const std::shared_ptr<Flight>& flight, bool has_held, After& after) {
    const std::shared_ptr<State>& s = state_;
    const bool missing = !has_held;
    auto w = std::make_shared<Waiter>();
    const TimePoint wait_until =
        missing ? SaturatingAdd(s->clock->Now(), s->cfg.maxUpdateTimeout)
                : SaturatingAdd(flight->started, s->cfg.fallbackTimeoutWhenStale);
    std::optional<Context::Subscription> caller_sub;
    if (missing) {
      caller_sub.emplace(ctx.OnDone([s, flight, w] {
        {
          std::lock_guard l(s->mu);
          w->caller_gone = true;
        }
        flight->cv.notify_all();
      }));
    }
    std::shared_ptr<Timer> timer;
    bool expired = false;
    std::unique_lock lock(s->mu);
    while (true) {
      if (!timer && !w->timer_fired) {
        Duration d = SaturatingSub(wait_until, s->clock->Now());
        if (missing) d = std::min(d, internal::kRecheck);
        if (d > Duration::zero()) {
          timer = s->clock->AfterFunc(d, [s, flight, w] {
            {
              std::lock_guard l(s->mu);
              w->timer_fired = true;
            }
            flight->cv.notify_all();
          });
        } else {
          w->timer_fired = true;
        }
      }
      flight->cv.wait(lock, [&] {
        return flight->ended || w->timer_fired || w->caller_gone || !flight->HasLive();
      });
      if (!flight->ended && !flight->HasLive()) {
        // Every call of the load has run out of time: its waiters are told so.
        EndFlight(*s, *flight, after);
      }
      if (flight->ended || w->caller_gone) break;
      const TimePoint now = s->clock->Now();
      if (!missing || now >= wait_until) {
        expired = true;
        break;
      }
      // Looking again: a call may want another beside it.
      w->timer_fired = false;
      timer.reset();
      MaybeRetry(s, flight, key, details, now, after);
      lock.unlock();
      after.Run();
      lock.lock();
    }
    // A result that was ready when the wait ended is never lost.
    Waited got;
    got.ended = flight->ended;
    got.value = flight->value;
    got.error = flight->error;
    got.none = flight->none;
    got.caller_left = w->caller_gone && !got.ended && !expired;
    if (missing && --flight->waiting == 0 && flight->missing && !flight->ended) {
      // Nobody else waits for the answer: the load ends with its last waiter.
      EndFlight(*s, *flight, after);
    }
    lock.unlock();
    if (timer) timer->Stop();
    after.Run();
    return got;
  }

  // What the caller gets of its wait: the load's value; its failure,
  // unless the caller holds an expired record that the failure serves
  // (an outage, not an answer about the key); 2001 for neither; and when
  // the load has no answer yet, the held record, or with nothing held
  // 2001 (or the caller's own end, when it went first).
  Result<std::optional<V>> Answer(const Context& ctx, const K& key, const std::string& text,
                                  const std::optional<Entry>& held, Waited w) {
    State& s = *state_;
    if (w.ended && w.value) return std::move(w.value);
    if (w.ended && w.error) {
      if (!held || !internal::ServesHeld(*w.error)) return Fail(std::move(*w.error));
      s.log.FailedReturningStale(ctx, KeyLogText(key, text), ExpiredFor(s, *held), *w.error);
      return std::optional<V>(held->value);
    }
    if (w.ended && w.none) return std::optional<V>();
    if (!held) {
      if (w.caller_left) return Fail(ctx.Err().value_or(ErrContextCanceled()));
      s.log.TimedOut(ctx, KeyLogText(key, text));
      return Fail(ErrNotFound());
    }
    s.log.ReturningStale(ctx, KeyLogText(key, text), ExpiredFor(s, *held));
    return std::optional<V>(held->value);
  }

  static std::optional<SourceAddress> SourceOf(const Context& ctx) {
    if (const SourceAddress* source = RequestSourceOf(ctx)) return *source;
    return std::nullopt;
  }

  static Duration ExpiredFor(const State& s, const Entry& held) {
    return SaturatingSub(s.clock->Now(), held.expired_at);
  }

  // The key's load in flight, if one of its calls still runs; a load whose
  // calls have all run out of time ends here (its waiters are told so).
  static std::shared_ptr<Flight> Joinable(State& s, const std::string& text, After& after) {
    auto it = s.flights.find(text);
    if (it == s.flights.end()) return nullptr;
    std::shared_ptr<Flight> f = it->second;
    if (f->HasLive()) return f;
    EndFlight(s, *f, after);
    return nullptr;
  }

  // Ends the load: its waiters have their answer (whatever was set on it
  // before), its calls are given up, and the next caller starts afresh.
  static void EndFlight(State& s, Flight& f, After& after) {
    f.ended = true;
    for (const auto& c : f.calls) s.calls.GiveUp(*c, after.cancels);
    auto it = s.flights.find(f.text);
    if (it != s.flights.end() && it->second.get() == &f) s.flights.erase(it);
    f.cv.notify_all();
  }

  // A call beside the load's running one, when the rules want it and a
  // worker is free (or, for a key someone waits for with nothing held, one
  // can be freed).
  static void MaybeRetry(const std::shared_ptr<State>& s, const std::shared_ptr<Flight>& f,
                         const K& key, const D& details, TimePoint now, After& after) {
    const internal::Retry kind = s->calls.WantsRetry(*f, now);
    if (kind == internal::Retry::kNone) return;
    std::optional<Entry> held = s->lru->Peek(key);
    if (held && !IsExpired(*s, *held)) return;  // stored meanwhile
    if (!s->calls.HasRoom() &&
        (f->waiting == 0 || !MakeRoom(*s, {f.get(), f->source}, f->log_key, now,
                                      kind == internal::Retry::kProbe, after))) {
      return;
    }
    s->calls.PrepareRetry(*f, kind, now, after.cancels);
    StartCall(s, f, key, held ? std::optional<V>(held->value) : std::nullopt, details, now, after);
  }

  // Gives up a call so that a load of another key gets its worker: one of
  // a source that holds more calls than the asker's, or one that looks
  // hung; false when none may go. `probe`: the caller's probe turn allows
  // a call not known to hang, else a first load's own turn does.
  static bool MakeRoom(State& s, const internal::LoadCalls::Requester& asker,
                       const std::string& for_key, TimePoint now, bool probe, After& after) {
    const bool guess = probe || s.calls.RoomTurn(now);
    const internal::LoadCalls::Room room = s.calls.Victim(asker, now, guess);
    internal::Call* victim = room.call;
    if (victim == nullptr) return false;
    if (!room.shared && !probe && !s.calls.Hung(*victim, now)) s.calls.TakeRoomTurn(now);
    auto& vf = static_cast<Flight&>(*victim->flight);
    s.calls.GiveUp(*victim, after.cancels);
    s.log.CallGivenUp(vf.log_key, for_key, SaturatingSub(now, victim->started));
    if (!vf.ended && !vf.HasLive()) {
      vf.error = Error("cache.update: given up to free a worker for another key");
      EndFlight(s, vf, after);
    }
    return true;
  }

  // A new call of the load, holding a worker; its thread starts once the
  // mutex is released.
  static void StartCall(const std::shared_ptr<State>& s, const std::shared_ptr<Flight>& f,
                        const K& key, std::optional<V> old, const D& details, TimePoint now,
                        After& after) {
    // The deadline runs on real time, whatever clock the cache was given.
    std::shared_ptr<internal::Call> c = s->calls.Start(*f, s->ctx, s->cfg.maxUpdateTimeout, now);
    const std::optional<internal::Backoff> b = BackoffOf(*s, s->lru->Peek(key), f->text);
    c->after_failure = b && b->failures > 0 && b->era == s->calls.era();
    // The loader says when the source has answered (SourceAnswered), so
    // that what it does after is not taken for a hang.
    std::weak_ptr<State> ws = s;
    std::weak_ptr<internal::Call> wc = c;
    c->ctx = c->ctx.WithValue(std::string(internal::kAnsweredKey),
                              std::any(std::function<void()>([ws, wc] {
                                auto st = ws.lock();
                                auto call = wc.lock();
                                if (!st || !call) return;
                                std::lock_guard l(st->mu);
                                if (!call->answered) st->calls.Answered(*call, st->clock->Now());
                              })));
    f->calls.push_back(c);
    ++s->started;
    after.spawns.push_back(
        [s, f, c, key, old = std::move(old), details] { Worker(s, f, c, key, old, details); });
  }

  static std::optional<internal::Backoff> BackoffOf(const State& s,
                                                    const std::optional<Entry>& held,
                                                    const std::string& text) {
    if (held) {
      if (held->state->backoff.failures == 0) return std::nullopt;
      return held->state->backoff;
    }
    return s.failed->Peek(text);
  }

  // One more failed call in a row for the key: the next waits longer.
  static internal::Backoff RecordFailure(State& s, const K& key, const std::string& text,
                                         const Error& err, TimePoint now) {
    std::optional<Entry> held = s.lru->Peek(key);
    Duration lifetime = s.cfg.cacheExpiration;
    if (held && held->value.GetCacheMaxAge() > Duration::zero()) {
      lifetime = held->value.GetCacheMaxAge();
    }
    const internal::Backoff b =
        internal::NextBackoff(BackoffOf(s, held, text), err, now, lifetime, s.calls.era());
    if (held) {
      held->state->backoff = b;
    } else {
      s.failed->Add(text, b);
    }
    return b;
  }

  static void ClearFailures(State& s, const K& key, const std::string& text) {
    if (std::optional<Entry> held = s.lru->Peek(key)) held->state->backoff = {};
    s.failed->Remove(text);
  }

  static void Worker(std::shared_ptr<State> s, std::shared_ptr<Flight> flight,
                     std::shared_ptr<internal::Call> call, K key, std::optional<V> old, D details) {
    Result<std::optional<V>> result = Fail(ErrContextCanceled());
    {
      // A call whose context ends (its deadline, the cache's end, given up)
      // no longer counts for its waiters, whatever its loader does.
      Context::Subscription ended = call->ctx.OnDone([&s, &flight] {
        { std::lock_guard l(s->mu); }
        flight->cv.notify_all();
      });
      result = SafeCall(s->loader, call->ctx, key, old, details);
    }
    // Returned before the cache gave it up and before its deadline.
    const bool on_its_own = !call->ctx.Done();

    // What the source said is stored or removed whatever became of the load.
    if (!result) {
      if (IsNotFound(result.error())) s->lru->Remove(key);
    } else if (result->has_value()) {
      const V& v = **result;
      Duration lifetime = v.GetCacheMaxAge();
      if (lifetime <= Duration::zero()) lifetime = s->cfg.cacheExpiration;
      auto stored = s->lru->AddIf(key, Entry{v, SaturatingAdd(s->clock->Now(), lifetime)},
                                  [&](const Entry* held) {
                                    return !s->admit || s->admit(held ? &held->value : nullptr, v);
                                  });
      if (stored.replaced && s->on_replace) s->on_replace(key, stored.replaced->value, v);
    }

    After after(nullptr);
    {
      std::lock_guard lock(s->mu);
      const TimePoint now = s->clock->Now();
      // A failure, quick as it may be, is no sign that the source answers:
      // it may be a refused connection or a time-out of the call's own.
      const bool about_key = result || IsNotFound(result.error()) || IsRefusal(result.error());
      if (on_its_own && !call->answered && about_key) s->calls.Answered(*call, now);
      // A failing key's call answered with what the key holds: the source
      // is back, and every back-off ends.
      if (on_its_own && call->after_failure && (result || IsNotFound(result.error()))) {
        s->calls.SourceIsBack();
      }
      s->calls.Returned(*call);
      std::erase(flight->calls, call);
      if (!flight->ended) {
        if (result) {
          // A value, or neither value nor error (the waiters report 2001).
          if (result->has_value()) {
            flight->value = **result;
          } else {
            flight->none = true;
          }
          ClearFailures(*s, key, flight->text);
          EndFlight(*s, *flight, after);
        } else if (IsNotFound(result.error()) || on_its_own) {
          Error failed =
              Error::Wrap("cache.update: failed to update from external", result.error());
          const internal::Call* newest = flight->Newest();
          // Logged before the waiters hear of it, once per failed call: with
          // the back-off, once per wait between calls, not per request.
          if (IsNotFound(result.error())) {
            ClearFailures(*s, key, flight->text);
            s->log.UpdateFailed(call->ctx, failed, flight->log_key);
          } else if (newest && newest->started > call->started) {
            // A later call of the key may still answer.
            s->log.EarlierCallFailed(call->ctx, failed, flight->log_key);
            ++s->ended;
            return;
          } else if (s->backs_off && !s->backs_off(result.error())) {
            s->log.UpdateFailed(call->ctx, failed, flight->log_key);
          } else {
            const internal::Backoff b = RecordFailure(*s, key, flight->text, failed, now);
            s->log.UpdateFailed(call->ctx, failed, flight->log_key, b.failures,
                                SaturatingSub(b.until, now));
          }
          flight->error = std::move(failed);
          EndFlight(*s, *flight, after);
        } else if (!flight->HasLive()) {
          // Its last call ran out of time: the waiters are told so.
          EndFlight(*s, *flight, after);
        }
      }
    }
    after.Run();
    ++s->ended;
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
