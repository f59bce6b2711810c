// Merges concurrent calls by key: while a call for a key runs, later calls
// for the same key wait for it and share its result.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/core/blocking.h"
#include "platform/core/error.h"

namespace brenvix::sync {

template <typename T>
class SingleFlight {
 public:
  struct Outcome {
    T value;
    bool shared;  // true when this caller received another call's result
  };

  // Runs `fn` on the calling thread unless a call for `key` is running, in
  // which case it waits for that call and returns its result. `fn` must not
  // throw. A call worth merging is one that waits, and so is every call
  // here: inside a NoBlockingScope Do fails at once with ErrWouldBlock
  // (blocking.h), neither waiting nor running `fn`. That is the only way
  // it fails, so a `T` of any kind can travel.
  Result<Outcome> Do(const std::string& key, const std::function<T()>& fn) {
    if (auto st = CheckBlocking("sync::SingleFlight::Do"); !st) return Fail(st.error());
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      call->cv.wait(lock, [&] { return call->result.has_value(); });
      return Outcome{*call->result, true};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    T value = fn();

    lock.lock();
    call->result.emplace(value);
    calls_.erase(key);
    lock.unlock();
    call->cv.notify_all();
    return Outcome{std::move(value), false};
  }

 private:
  struct Call {
    std::condition_variable cv;
    std::optional<T> result;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace brenvix::sync
