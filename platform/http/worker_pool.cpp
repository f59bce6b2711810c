#include "platform/http/worker_pool.h"

#include <cstdio>
#include <exception>

namespace brenvix::http {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    // A worker that is spinning picks the task up without being woken.
    wake = sleeping_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::Loop() {
  while (true) {
    std::function<void()> task;
    // Under load a task arrives within microseconds: spinning for it is
    // cheaper than sleeping and being woken.
    if (spinning_.fetch_add(1, std::memory_order_acq_rel) < kMaxSpinners) {
      for (int i = 0; i < kSpins && queued_.load(std::memory_order_acquire) == 0; ++i) {
        __builtin_ia32_pause();
      }
    }
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
    {
      std::unique_lock lock(mu_);
      ++sleeping_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --sleeping_;
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1, std::memory_order_release);
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: worker task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: worker task failed\n");
    }
  }
}

}  // namespace brenvix::http
