#include "platform/sync/worker_threads.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brenvix::sync {

namespace {

struct Slot {
  std::thread thread;
  std::function<void()> job;  // set while the thread has work
  std::condition_variable wake;
  bool idle = false;
  bool quit = false;
};

}  // namespace

// Shared with the threads, so that a thread whose owner went away from
// inside it can still record that it has finished.
struct WorkerThreads::Inner {
  std::mutex mu;
  std::condition_variable cv;
  std::list<Slot> running;            // every thread not yet ended, idle or busy
  std::vector<std::thread> finished;  // returned, not joined yet
  std::size_t keep_idle = 0;
  std::size_t idle = 0;
  int joining = 0;  // JoinAll calls under way: finishing threads end instead of idling

  void Run(std::list<Slot>::iterator it) {
    std::function<void()> job;
    std::unique_lock l(mu);
    for (;;) {
      job = std::exchange(it->job, nullptr);
      l.unlock();
      job();
      // What the job holds goes while the thread still counts as running, so
      // an owner it was the last to hold detaches it rather than joining it.
      job = nullptr;
      l.lock();
      cv.notify_all();
      if (!it->thread.joinable() || joining > 0 || idle >= keep_idle) break;
      it->idle = true;
      ++idle;
      cv.notify_all();
      it->wake.wait(l, [&] { return it->job || it->quit; });
      it->idle = false;
      --idle;
      if (!it->job) break;
    }
    if (it->thread.joinable()) finished.push_back(std::move(it->thread));
    running.erase(it);
    cv.notify_all();
  }
};

WorkerThreads::WorkerThreads(std::size_t keep_idle) : inner_(std::make_shared<Inner>()) {
  inner_->keep_idle = keep_idle;
}

void WorkerThreads::Spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard l(inner_->mu);
    done.swap(inner_->finished);
    bool handed = false;
    for (Slot& s : inner_->running) {
      if (s.idle && !s.job && !s.quit) {
        s.job = std::move(fn);
        s.wake.notify_one();
        handed = true;
        break;
      }
    }
    if (!handed) {
      auto it = inner_->running.emplace(inner_->running.end());
      it->job = std::move(fn);
      // The new thread takes its job and records its end under the same
      // lock, so its handle is in place before it can be moved.
      it->thread = std::thread([inner = inner_, it] { inner->Run(it); });
    }
  }
  for (std::thread& t : done) t.join();
}

void WorkerThreads::TestWaitIdle(std::size_t n) {
  std::unique_lock l(inner_->mu);
  inner_->cv.wait(l, [&] { return inner_->idle >= n; });
}

void WorkerThreads::JoinAll() {
  std::vector<std::thread> done;
  {
    std::unique_lock l(inner_->mu);
    ++inner_->joining;
    const std::thread::id self = std::this_thread::get_id();
    for (Slot& s : inner_->running) {
      if (s.thread.get_id() == self) s.thread.detach();
      if (s.idle) {
        s.quit = true;
        s.wake.notify_one();
      }
    }
    inner_->cv.wait(l, [&] {
      for (const Slot& s : inner_->running) {
        if (s.thread.joinable()) return false;
      }
      return true;
    });
    --inner_->joining;
    done.swap(inner_->finished);
  }
  for (std::thread& t : done) t.join();
}

}  // namespace brenvix::sync
