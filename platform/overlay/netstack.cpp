/*
 * Runs lwIP on a single thread that alternates between posted tasks and lwIP's own timeouts.
 * Callers share one stack through a weak reference in a process-wide registry, and the last
 * shared_ptr to go stops the thread and deletes the stack. lwIP is initialised once per process,
 * on the first stack's thread, before that stack is handed out. The loop runs tasks with mu_
 * released, so a task may post more.
 */
#include "platform/overlay/netstack.h"

extern "C" {
#include <lwip/init.h>
#include <lwip/timeouts.h>
}

#include <chrono>
#include <cstdio>
#include <exception>

#include "platform/core/no_destructor.h"

namespace brenvix::overlay {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::weak_ptr<NetStack> current;
  int stopping = 0;  // stacks whose thread has not ended yet
  bool initialised = false;  // lwIP keeps its state between stacks
};

Registry& Reg() {
  static NoDestructor<Registry> r;
  return *r;
}

}  // namespace

std::shared_ptr<NetStack> NetStack::Acquire() {
  Registry& r = Reg();
  std::unique_lock lock(r.mu);
  if (auto s = r.current.lock()) return s;
  // Two threads never run the stack at once.
  r.cv.wait(lock, [&] { return r.stopping == 0; });
  // The wait released the mutex, so another caller may have made a stack meanwhile.
  if (auto s = r.current.lock()) return s;
  auto s = std::shared_ptr<NetStack>(new NetStack(), [](NetStack* dying) {
    Registry& reg = Reg();
    {
      std::lock_guard l(reg.mu);
      ++reg.stopping;
    }
    auto finish = [dying] {
      delete dying;
      Registry& g = Reg();
      {
        std::lock_guard l(g.mu);
        --g.stopping;
      }
      g.cv.notify_all();
    };
    // The last holder may let go on the stack thread itself, which cannot
    // join itself.
    if (dying->OnStackThread()) {
      std::thread(finish).detach();
    } else {
      finish();
    }
  });
  if (!r.initialised) {
    r.initialised = true;
    s->Run([] { lwip_init(); });
  }
  r.current = s;
  return s;
}

NetStack::NetStack() : thread_([this] { Loop(); }) {}

NetStack::~NetStack() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NetStack::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void NetStack::Run(std::function<void()> fn) {
  // Waiting here on the stack thread would block the loop that has to run the task.
  if (OnStackThread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  Post([&] {
    fn();
    // Notified under m, so the waiter cannot return and destroy done_cv during the call.
    std::lock_guard lock(m);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(m);
  done_cv.wait(lock, [&] { return done; });
}

void NetStack::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty() && !stop_) {
      const u32_t sleep = sys_timeouts_sleeptime();
      if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) {
        cv_.wait(lock);
      } else {
        cv_.wait_for(lock, std::chrono::milliseconds(sleep));
      }
    }
    std::vector<std::function<void()>> run;
    run.swap(tasks_);
    // Read under the same lock as the swap, so tasks queued before the stop still run.
    const bool stopping = stop_;
    lock.unlock();
    for (auto& fn : run) {
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "overlay: stack task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "overlay: stack task failed\n");
      }
    }
    run.clear();
    sys_check_timeouts();
    if (stopping) return;
    lock.lock();
  }
}

}  // namespace brenvix::overlay
