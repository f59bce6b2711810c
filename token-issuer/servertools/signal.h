// A one-shot signal: fired once, for good; waited on by any number.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/core/clock.h"

namespace brenvix::servertools {

class OneShot {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_.store(true);
    }
    cv_.notify_all();
  }
  bool Fired() const { return fired_.load(); }
  // True when fired within `d`.
  bool WaitFor(Duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_.load(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> fired_{false};
};

}  // namespace brenvix::servertools
