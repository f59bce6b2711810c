// Background threads that their owner joins when it goes away, so that no
// thread outlives the component that started it (a thread still running at
// process exit leaks its per-thread library state). Finished threads are
// joined as new ones start.
#pragma once

#include <functional>
#include <memory>

namespace brenvix::sync {

class WorkerThreads {
 public:
  WorkerThreads();
  ~WorkerThreads() { JoinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `fn` on a new thread.
  void Spawn(std::function<void()> fn);
  // Waits for every thread started so far. A thread that calls this (its
  // owner dropped from inside it) is not waited for: it finishes on its own.
  void JoinAll();

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace brenvix::sync
