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
  // throw.
  Outcome Do(const std::string& key, const std::function<T()>& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      call->cv.wait(lock, [&] { return call->result.has_value(); });
      return {*call->result, true};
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
    return {std::move(value), false};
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
