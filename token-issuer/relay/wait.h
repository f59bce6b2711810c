// Waiting on a condition together with the end of a context and a timer of
// an injectable clock, without a sleeping thread per wait.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/core/clock.h"
#include "platform/core/context.h"

namespace brenvix::relay {

// Waits under `lock` (of `mu`, which `cv` belongs to) until `ready()` holds
// or `ctx` ends; `ready` is checked under the lock. True when ready, and
// then it still holds as the lock is returned.
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               const Context& ctx, const std::function<bool()>& ready);

// Waits `d` on `clock` or until `ctx` ends; true when the wait ran out,
// false when ctx ended first.
bool SleepCtx(const Context& ctx, Clock& clock, Duration d);

}  // namespace brenvix::relay
