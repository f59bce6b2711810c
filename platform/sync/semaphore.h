// A weighted semaphore: units are taken in arrival order, and a wait for
// units ends early when its context ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace brenvix::sync {

class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(std::int64_t size) : size_(size) {}
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  // Takes `n` units, waiting until they are free or `ctx` ends; on the
  // context's end fails with the context's error and takes nothing. Inside
  // a NoBlockingScope it fails at once with ErrWouldBlock (blocking.h),
  // free units or not; TryAcquire never waits.
  Status Acquire(const Context& ctx, std::int64_t n = 1);
  bool TryAcquire(std::int64_t n = 1);
  void Release(std::int64_t n = 1);

 private:
  struct Waiter {
    std::int64_t n;
    bool ready = false;
  };
  void NotifyWaitersLocked();

  const std::int64_t size_;
  std::int64_t cur_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Waiter> waiters_;
};

}  // namespace brenvix::sync
