#include "token-issuer/relay/wait.h"

#include <memory>

namespace brenvix::relay {

bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               const Context& ctx, const std::function<bool()>& ready) {
  std::mutex* mu = lock.mutex();
  while (true) {
    // The notification takes the lock, so it cannot fall between the check
    // and the wait.
    lock.unlock();
    Context::Subscription sub = ctx.OnDone([mu, &cv] {
      std::lock_guard l(*mu);
      cv.notify_all();
    });
    lock.lock();
    cv.wait(lock, [&] { return ready() || ctx.Done(); });
    lock.unlock();
    sub = Context::Subscription();  // unregister outside the lock
    lock.lock();
    // Another waiter may have taken what was ready while the lock was free.
    if (ready()) return true;
    if (ctx.Done()) return false;
  }
}

bool SleepCtx(const Context& ctx, Clock& clock, Duration d) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto st = std::make_shared<State>();
  auto timer = clock.AfterFunc(d, [st] {
    std::lock_guard l(st->mu);
    st->fired = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  const bool fired = WaitUntil(lock, st->cv, ctx, [&] { return st->fired; });
  lock.unlock();
  if (!fired) timer->Stop();
  return fired;
}

}  // namespace brenvix::relay
