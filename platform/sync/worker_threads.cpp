#include "platform/sync/worker_threads.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brenvix::sync {

// Shared with the threads, so that a thread whose owner went away from
// inside it can still record that it has finished.
struct WorkerThreads::Inner {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::thread> running;
  std::vector<std::thread> finished;  // returned, not joined yet
};

WorkerThreads::WorkerThreads() : inner_(std::make_shared<Inner>()) {}

void WorkerThreads::Spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard l(inner_->mu);
    done.swap(inner_->finished);
    auto it = inner_->running.emplace(inner_->running.end());
    // The new thread records its end under the same lock, so its handle is
    // in place before it can be moved.
    *it = std::thread([inner = inner_, it, fn = std::move(fn)]() mutable {
      fn();
      // What fn holds goes while the thread still counts as running, so an
      // owner it was the last to hold detaches it rather than joining it.
      fn = nullptr;
      std::lock_guard l(inner->mu);
      if (it->joinable()) inner->finished.push_back(std::move(*it));
      inner->running.erase(it);
      inner->cv.notify_all();
    });
  }
  for (std::thread& t : done) t.join();
}

void WorkerThreads::JoinAll() {
  std::vector<std::thread> done;
  {
    std::unique_lock l(inner_->mu);
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& t : inner_->running) {
      if (t.get_id() == self) t.detach();
    }
    inner_->cv.wait(l, [&] {
      for (const std::thread& t : inner_->running) {
        if (t.joinable()) return false;
      }
      return true;
    });
    done.swap(inner_->finished);
  }
  for (std::thread& t : done) t.join();
}

}  // namespace brenvix::sync
