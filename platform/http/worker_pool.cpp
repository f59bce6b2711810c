#include "platform/http/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace brenvix::http {

namespace {

void Run(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: worker task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "http: worker task failed\n");
  }
  task = nullptr;  // what the task holds goes before the worker sleeps
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  idle_.reserve(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) threads_.emplace_back([this, &w = *w] { Loop(w); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& w : workers_) w->cv.notify_one();
  }
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (idle_.empty()) {
      // Every worker is busy: the first to finish looks here before it sleeps.
      queue_.push_back(std::move(task));
      return;
    }
    w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
  }
  w->cv.notify_one();
}

std::size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void WorkerPool::Loop(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else if (stopping_) {
      return;
    } else {
      idle_.push_back(&self);
      self.cv.wait(lock, [&] { return self.task || stopping_; });
      if (!self.task) {
        // Stopping: off the idle list, so nothing is handed to a worker that ends.
        std::erase(idle_, &self);
        continue;
      }
      task = std::move(self.task);
      self.task = nullptr;
    }
    lock.unlock();
    Run(task);
    lock.lock();
  }
}

}  // namespace brenvix::http
