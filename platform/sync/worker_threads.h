// Background threads that their owner joins when it goes away, so that no
// thread outlives the component that started it (a thread still running at
// process exit leaks its per-thread library state). Finished threads are
// joined as new ones start.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace brenvix::sync {

class WorkerThreads {
 public:
  // Up to `keep_idle` threads that have finished wait for the next Spawn
  // instead of ending: a thread's start costs its scheduling and memory set-up,
  // which a load that someone waits for should not pay each time.
  explicit WorkerThreads(std::size_t keep_idle = 0);
  ~WorkerThreads() { JoinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `fn` on a thread of its own: an idle one or a new one.
  void Spawn(std::function<void()> fn);
  // Waits for every thread started so far, idle ones included. A thread that
  // calls this (its owner dropped from inside it) is not waited for: it
  // finishes on its own.
  void JoinAll();
  // Waits until `n` finished threads are parked for the next Spawn.
  void TestWaitIdle(std::size_t n);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace brenvix::sync
