#include "platform/core/clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/core/blocking.h"
#include "platform/core/saturating.h"

namespace brenvix {
namespace {

// Pending -> Fired or Stopped, exactly once.
enum TimerState : int { kPending = 0, kFired = 1, kStopped = 2 };

// Timers of both clocks live in a map keyed by (due time, sequence), so equal
// due times keep their creation order.
template <typename TimeT>
struct TimerKey {
  TimeT due;
  std::uint64_t seq;
  friend bool operator<(const TimerKey& a, const TimerKey& b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  }
};

// The shared part of a timer: the callback and its one-shot state. The queue
// owning it is reached through `cancel`, which removes the queue entry.
struct TimerCore {
  std::atomic<int> state{kPending};
  std::function<void()> fn;
  // Claims the timer for firing; false if it was stopped first.
  bool Claim() {
    int expected = kPending;
    return state.compare_exchange_strong(expected, kFired);
  }
};

class TimerHandle : public Timer {
 public:
  TimerHandle(std::shared_ptr<TimerCore> core, std::function<void()> remove)
      : core_(std::move(core)), remove_(std::move(remove)) {}
  bool Stop() override {
    int expected = kPending;
    if (!core_->state.compare_exchange_strong(expected, kStopped)) return false;
    if (remove_) remove_();
    // What the callback holds may own this handle; a stopped timer keeps
    // nothing alive. No thread runs it now: only a claim would.
    std::function<void()> gone = std::move(core_->fn);
    return true;
  }

 private:
  std::shared_ptr<TimerCore> core_;
  std::function<void()> remove_;
};

// Wall time for Now(); a steady clock for waiting, so that wall-clock jumps do
// not stretch or shorten timers.
class SystemClockImpl : public Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Key = TimerKey<Steady::time_point>;

  SystemClockImpl() : q_(std::make_shared<Queue>()), thread_([q = q_.get()] { Run(*q); }) {}
  ~SystemClockImpl() override {
    {
      std::lock_guard lock(q_->mu);
      q_->quit = true;
    }
    q_->cv.notify_all();
    thread_.join();
  }

  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    auto core = std::make_shared<TimerCore>();
    core->fn = std::move(f);
    Key key;
    bool wake = false;
    {
      std::lock_guard lock(q_->mu);
      key = Key{SaturatingAdd(Steady::now(), std::chrono::duration_cast<Steady::duration>(
                                                 d.count() > 0 ? d : Duration::zero())),
                q_->next_seq++};
      auto it = q_->timers.emplace(key, core).first;
      wake = it == q_->timers.begin();
    }
    if (wake) q_->cv.notify_all();
    // Handles may outlive the clock (objects destroyed at exit after it).
    std::weak_ptr<Queue> weak = q_;
    return std::make_shared<TimerHandle>(core, [weak, key] {
      if (auto q = weak.lock()) {
        std::lock_guard lock(q->mu);
        q->timers.erase(key);
      }
    });
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::map<Key, std::shared_ptr<TimerCore>> timers;
    std::uint64_t next_seq = 0;
    bool quit = false;
  };

  static void Run(Queue& q) {
    std::unique_lock lock(q.mu);
    while (!q.quit) {
      if (q.timers.empty()) {
        q.cv.wait(lock);
        continue;
      }
      auto first = q.timers.begin();
      const Steady::time_point due = first->first.due;  // the entry may go while we wait
      if (due > Steady::now()) {
        q.cv.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<TimerCore> core = std::move(first->second);
      q.timers.erase(first);
      lock.unlock();
      if (core->Claim()) {
        // A callback must never take the timer thread down.
        try {
          core->fn();
        } catch (...) {
        }
        core->fn = nullptr;
      }
      core.reset();
      lock.lock();
    }
  }

  std::shared_ptr<Queue> q_;
  std::thread thread_;  // last: starts after the queue exists
};

}  // namespace

Status Clock::SleepFor(Duration d) {
  if (auto st = CheckBlocking("Clock::SleepFor"); !st) return st;
  if (d.count() <= 0) return {};
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Waiter>();
  AfterFunc(d, [w] {
    {
      std::lock_guard lock(w->mu);
      w->done = true;
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
  return {};
}

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

struct FakeClock::State {
  using Key = TimerKey<TimePoint>;
  mutable std::mutex mu;
  TimePoint now;
  std::map<Key, std::shared_ptr<TimerCore>> timers;
  std::uint64_t next_seq = 0;
};

FakeClock::FakeClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  auto core = std::make_shared<TimerCore>();
  core->fn = std::move(f);
  State::Key key;
  {
    std::lock_guard lock(state_->mu);
    key = State::Key{SaturatingAdd(state_->now, d.count() > 0 ? d : Duration::zero()),
                     state_->next_seq++};
    state_->timers.emplace(key, core);
  }
  std::weak_ptr<State> weak = state_;
  return std::make_shared<TimerHandle>(core, [weak, key] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->timers.erase(key);
    }
  });
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(state_->mu);
    target = SaturatingAdd(state_->now, d);
  }
  Set(target);
}

void FakeClock::Set(TimePoint t) {
  for (;;) {
    std::shared_ptr<TimerCore> core;
    {
      std::lock_guard lock(state_->mu);
      auto first = state_->timers.begin();
      if (first == state_->timers.end() || first->first.due > t) {
        state_->now = t;
        return;
      }
      if (first->first.due > state_->now) state_->now = first->first.due;
      core = std::move(first->second);
      state_->timers.erase(first);
    }
    if (core->Claim()) {
      core->fn();
      core->fn = nullptr;
    }
  }
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

}  // namespace brenvix
