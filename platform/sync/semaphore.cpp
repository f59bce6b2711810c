#include "platform/sync/semaphore.h"

#include "platform/core/blocking.h"

namespace brenvix::sync {

Status WeightedSemaphore::Acquire(const Context& ctx, std::int64_t n) {
  // Refused where waiting is not allowed even when units are free: whether
  // a caller may wait must not depend on the load of the moment.
  if (auto st = CheckBlocking("sync::WeightedSemaphore::Acquire"); !st) return st;
  if (TryAcquire(n)) return {};
  if (n > size_) {
    // Can never be satisfied: wait for the context alone.
    Status waited;
    while ((waited = ctx.WaitFor(std::chrono::hours(1)))) {
    }
    return waited;
  }
  // The callback takes mu_: it is subscribed before the lock is taken (an
  // ended context runs it at once) and dropped after the lock is released
  // (dropping waits for a callback running on another thread).
  Context::Subscription sub = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return {};
  }
  auto it = waiters_.insert(waiters_.end(), Waiter{n});
  cv_.wait(lock, [&] { return it->ready || ctx.Done(); });
  if (it->ready) {
    waiters_.erase(it);
    return {};
  }
  // The context ended first; our place in the queue may have held others up.
  const bool was_front = it == waiters_.begin();
  waiters_.erase(it);
  if (was_front) NotifyWaitersLocked();
  return Fail(*ctx.Err());
}

bool WeightedSemaphore::TryAcquire(std::int64_t n) {
  std::lock_guard lock(mu_);
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return true;
  }
  return false;
}

void WeightedSemaphore::Release(std::int64_t n) {
  std::lock_guard lock(mu_);
  cur_ -= n;
  if (cur_ < 0) cur_ = 0;  // a release without acquire is a caller bug; stay sane
  NotifyWaitersLocked();
}

void WeightedSemaphore::NotifyWaitersLocked() {
  bool woke = false;
  for (auto& w : waiters_) {
    if (w.ready) continue;
    if (size_ - cur_ < w.n) break;  // keep arrival order
    cur_ += w.n;
    w.ready = true;
    woke = true;
  }
  if (woke) cv_.notify_all();
}

}  // namespace brenvix::sync
