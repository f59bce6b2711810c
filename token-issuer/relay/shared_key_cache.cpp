/*
 * Holds one master key pair per scope and answers callers with clones of it. Get clones the
 * current master; when there is none, or it cannot be cloned, it joins or starts a fill on a
 * worker thread, waits, and clones again. The sweep replaces masters in use and drops idle ones.
 * mu guards the scope map and group_mu the running fills, and neither is held during a pool draw,
 * which may be slow. Destruction cancels the root context first and then joins the fill threads.
 */
#include "token-issuer/relay/shared_key_cache.h"

#include <condition_variable>
#include <mutex>

#include "logattr/logattr.h"
#include "platform/core/text.h"
#include "platform/httpclient/httpclient.h"
#include "platform/logging/logger.h"
#include "token-issuer/cache/worker_threads.h"
#include "token-issuer/relay/wait.h"

namespace brenvix::relay {
namespace {

// Ages computed from this are compared with kIdleAfter.count(), so the clock's ticks and Duration
// must use the same unit.
std::int64_t UnixNanos(const Clock& clock) { return clock.Now().time_since_epoch().count(); }

}  // namespace

struct SharedKeyCache::State {
  struct ScopeEntry {
    std::unique_ptr<RSAKeyPair> master;  // never handed out itself
    // Atomic because cloneCurrent stamps it under the shared lock, where several callers may write
    // at once. Relaxed order is enough, as no other data is published through it.
    std::atomic<std::int64_t> lastUsed{0};
  };
  // One running fill of a scope, shared by every caller that joined it.
  struct Fill {
    // Guards done and error; waiters keep the Fill alive through their own shared_ptr.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> error;
  };
  // Default values mean the scope is absent. Otherwise either clone is set, or error and entry
  // are, so that the caller can evict exactly the entry that failed.
  struct CloneOutcome {
    std::unique_ptr<RSAKeyPair> clone;
    bool found = false;
    std::optional<Error> error;
    std::shared_ptr<ScopeEntry> entry;  // the entry whose master failed to clone
  };

  Clock* clock = nullptr;
  KeyPoolFetcher draw;
  // The parent of every fill; ended when the cache goes away.
  Context root = Context::Background();
  CancelFunc stop;
  cache::WorkerThreads fills;

  std::shared_mutex mu;
  std::unordered_map<KeyScope, std::shared_ptr<ScopeEntry>> entries;

  std::mutex group_mu;
  std::unordered_map<std::string, std::shared_ptr<Fill>> group;

  CloneOutcome cloneCurrent(const KeyScope& scope) {
    // Held until the clone is made: evict and rotate dispose a master under the exclusive lock, so
    // it cannot be emptied halfway through. Callers can still clone side by side.
    std::shared_lock lock(mu);
    auto it = entries.find(scope);
    if (it == entries.end()) return {};
    it->second->lastUsed.store(UnixNanos(*clock), std::memory_order_relaxed);
    auto clone = it->second->master->Clone();
    if (!clone) {
      logging::GetLogger().Error(
          "shared key cache: failed to clone cached key",
          {logattr::Error(clone.error()), {"scope", httpclient::RedactUrl(scope)}});
      return {nullptr, true,
              Error::Wrap("shared key cache: failed to clone cached key", clone.error()),
              it->second};
    }
    return {std::move(*clone), true, std::nullopt, nullptr};
  }

  bool has(const KeyScope& scope) {
    std::shared_lock lock(mu);
    return entries.contains(scope);
  }

  // A snapshot, so that sweep can walk the scopes without holding mu, which evict and rotate need
  // exclusively.
  std::vector<KeyScope> scopes() {
    std::shared_lock lock(mu);
    std::vector<KeyScope> out;
    out.reserve(entries.size());
    for (const auto& [scope, entry] : entries) out.push_back(scope);
    return out;
  }

  struct Check {
    std::shared_ptr<ScopeEntry> entry;
    bool idle = false;
    bool found = false;
  };
  Check checkScope(const KeyScope& scope) {
    std::shared_lock lock(mu);
    auto it = entries.find(scope);
    if (it == entries.end()) return {};
    const std::int64_t last = it->second->lastUsed.load(std::memory_order_relaxed);
    // Strictly greater: a scope last used exactly 300 s ago is still rotated, and one nanosecond
    // later it counts as idle.
    const bool idle = UnixNanos(*clock) - last > kIdleAfter.count();
    return {it->second, idle, true};
  }

  // Removes the scope when it still holds `entry`. Once out of the map a
  // master can no longer be cloned, so it is disposed as its last
  // reference goes; an idle master is disposed at once, under the lock.
  void evict(const KeyScope& scope, const std::shared_ptr<ScopeEntry>& entry, bool dispose) {
    {
      std::unique_lock lock(mu);
      auto it = entries.find(scope);
      // Compares the entry itself, not just the scope. If two callers fail on the same master, the
      // second finds it gone or already replaced and leaves the newer one in place.
      if (it != entries.end() && it->second == entry) {
        if (dispose) it->second->master->Dispose();
        entries.erase(it);
      }
    }
    logging::GetLogger().Debug("shared key cache: evicted idle scope",
                               {{"scope", httpclient::RedactUrl(scope)}});
  }

  void rotate(const Context& ctx, const KeyScope& scope, const std::shared_ptr<ScopeEntry>& old) {
    // Drawn before mu is taken, so that a slow pool does not hold up Get. A failed draw leaves the
    // old master in service until a later sweep.
    auto fresh = draw(ctx);
    if (!fresh) {
      logging::GetLogger().Debug(
          "shared key cache: skipped rotation, pool draw failed",
          {logattr::Error(fresh.error()), {"scope", httpclient::RedactUrl(scope)}});
      return;
    }
    std::unique_lock lock(mu);
    auto it = entries.find(scope);
    if (it == entries.end() || it->second != old) return;  // replaced meanwhile; fresh is disposed
    auto entry = std::make_shared<ScopeEntry>();
    entry->master = std::move(*fresh);
    // A rotation is not a use. With a fresh stamp every 45 s the age would not reach 300 s and an
    // abandoned scope would be rotated for ever. As it is, a scope last used at 0 is rotated by
    // the sweeps at 45 to 270 s and evicted at 315 s.
    entry->lastUsed.store(old->lastUsed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    it->second = std::move(entry);
    old->master->Dispose();
  }

  void sweep(const Context& ctx) {
    for (const KeyScope& scope : scopes()) {
      Check c = checkScope(scope);
      // The scope was removed after the snapshot was taken.
      if (!c.found) continue;
      if (c.idle) {
        evict(scope, c.entry, /*dispose=*/true);
      } else {
        rotate(ctx, scope, c.entry);
      }
    }
  }

  static void RunFill(std::shared_ptr<State> self, KeyScope scope, std::shared_ptr<Fill> fill) {
    std::optional<Error> err;
    // An earlier fill may have finished between the caller's miss and the start of this one; a
    // second draw would then be wasted.
    if (!self->has(scope)) {
      CancelFunc cancel;
      // Not bound to the caller that started the fill: the others still wait.
      Context fctx = self->root.WithTimeout(kFillTimeout, &cancel, *self->clock);
      Result<std::unique_ptr<RSAKeyPair>> pair = Fail(Error("no key pair"));
      try {
        pair = self->draw(fctx);
      } catch (const std::exception& e) {
        // Turned into an error so that the steps below still run; otherwise the waiters would not
        // be woken and the scope would stay in group.
        pair = Failf("pool draw failed: {}", e.what());
      }
      cancel();
      if (!pair) {
        err = Error::Wrapf(pair.error(), "shared key cache: filling scope {}", text::Quote(scope));
      } else {
        auto entry = std::make_shared<ScopeEntry>();
        entry->master = std::move(*pair);
        // Stamped now because the default of 0 would look idle to the next sweep on a clock that
        // counts from the epoch.
        entry->lastUsed.store(UnixNanos(*self->clock), std::memory_order_relaxed);
        std::unique_lock lock(self->mu);
        auto [it, inserted] = self->entries.try_emplace(scope, entry);
        if (!inserted) {
          // Another fill stored the scope meanwhile; keep the older master
          // so clones handed out stay consistent.
          entry->master->Dispose();
        }
      }
    }
    {
      // Done after the master is stored, so a newcomer finds either the running fill or the
      // finished entry. After a failure the next Get starts a new fill instead of inheriting the
      // old error.
      std::lock_guard l(self->group_mu);
      self->group.erase(scope);
    }
    {
      // Changed under the mutex so that a waiter cannot test done, miss the notification and then
      // sleep on.
      std::lock_guard l(fill->mu);
      fill->done = true;
      fill->error = std::move(err);
    }
    fill->cv.notify_all();
  }

  std::shared_ptr<Fill> startFill(const std::shared_ptr<State>& self, const KeyScope& scope) {
    // Lookup and insertion share one lock, which keeps each scope to a single running fill. The
    // new thread needs the same lock to erase its entry, so it cannot do so before the insertion.
    std::lock_guard l(group_mu);
    if (auto it = group.find(scope); it != group.end()) return it->second;
    auto fill = std::make_shared<Fill>();
    group.emplace(scope, fill);
    fills.Spawn([self, scope, fill] { RunFill(self, scope, fill); });
    return fill;
  }
};

SharedKeyCache::SharedKeyCache(KeyPoolFetcher draw, Options options)
    : state_(std::make_shared<State>()) {
  state_->clock = options.clock ? options.clock : &SystemClock();
  state_->draw = std::move(draw);
  state_->root = Context::Background().WithCancel(&state_->stop);
}

// Fills still running are cancelled and waited for, so none outlives the cache.
SharedKeyCache::~SharedKeyCache() {
  // Must come before the join, which would otherwise wait for a running draw to end by itself or
  // time out.
  state_->stop();
  state_->fills.JoinAll();
}

std::unique_ptr<SharedKeyCache> NewSharedKeyCache(KeyPoolFetcher draw,
                                                  SharedKeyCache::Options options) {
  return std::make_unique<SharedKeyCache>(std::move(draw), options);
}

KeyFetcher SharedKeyCache::Fetcher() {
  return [this](const Context& ctx, const KeyScope& scope) { return Get(ctx, scope); };
}

Result<std::unique_ptr<RSAKeyPair>> SharedKeyCache::Get(const Context& ctx, const KeyScope& scope) {
  State& s = *state_;
  {
    State::CloneOutcome first = s.cloneCurrent(scope);
    if (first.clone) return std::move(first.clone);
    // Removes the master that failed to clone, so that the fill below draws a replacement instead
    // of finding the scope occupied.
    if (first.error) s.evict(scope, first.entry, /*dispose=*/false);
  }
  std::shared_ptr<State::Fill> fill = s.startFill(state_, scope);
  {
    std::unique_lock lock(fill->mu);
    // When ctx ends, just this caller gives up; the fill goes on for the others and for later
    // calls.
    if (!WaitUntil(lock, fill->cv, ctx, [&] { return fill->done; })) {
      return Fail(Error::Wrapf(ctx.Err().value_or(ErrContextCanceled()),
                               "shared key cache: waiting to fill scope {}", text::Quote(scope)));
    }
    if (fill->error) return Fail(*fill->error);
  }
  // The fill reports success, not a key, because each waiter needs a clone of its own. An eviction
  // in between leads to the error below.
  State::CloneOutcome second = s.cloneCurrent(scope);
  if (second.clone) return std::move(second.clone);
  return Failf("shared key cache: scope {} vanished immediately after fill", text::Quote(scope));
}

void SharedKeyCache::Sweep(const Context& ctx) { state_->sweep(ctx); }

bool SharedKeyCache::Has(const KeyScope& scope) const { return state_->has(scope); }

Status SharedKeyCache::Run(const Context& ctx) {
  while (SleepCtx(ctx, *state_->clock, kSweepPeriod)) state_->sweep(ctx);
  // The loop sleeps before it sweeps and has no successful end, so the result is an error in each
  // case.
  return Fail(ctx.Err().value_or(ErrContextCanceled()));
}

}  // namespace brenvix::relay
