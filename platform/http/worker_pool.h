// A fixed set of threads for request handlers, which may block on outbound
// calls; I/O threads hand work to it and never wait for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brenvix::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Runs the queued tasks to the end, then joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `task` to the worker that went idle last, or queues it when none
  // is idle; exceptions it throws are reported on standard error.
  void Submit(std::function<void()> task);
  std::size_t size() const { return threads_.size(); }
  // Workers waiting for a task.
  std::size_t idle() const;

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // handed over by Submit
  };
  void Loop(Worker& self);

  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // tasks no worker was idle for
  // Most recently idle last. A pool wakes few of its threads most of the
  // time; the one that just finished has its stack, heap and caches warm,
  // where a condition variable would wake the one that slept longest.
  std::vector<Worker*> idle_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace brenvix::http
