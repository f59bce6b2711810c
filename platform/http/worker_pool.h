// A fixed set of threads for request handlers, which may block on outbound
// calls; I/O threads hand work to it and never wait for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

  // Queues `task`; exceptions it throws are reported on standard error.
  void Submit(std::function<void()> task);
  std::size_t size() const { return threads_.size(); }

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int sleeping_ = 0;  // workers waiting on cv_
  std::vector<std::thread> threads_;
};

}  // namespace brenvix::http
