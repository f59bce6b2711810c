// An injectable clock with timers, so that caches, refreshes and expiry can be
// tested without sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/core/error.h"

namespace brenvix {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A pending callback. Stop() prevents a callback that has not started yet and
// reports whether it did; destroying the handle does not stop the timer. The
// handle never owns the callback once it has run or been stopped, so a
// callback may hold what holds its handle.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs `f` once, on a clock-owned thread, after `d` has passed. A zero or
  // negative `d` runs it as soon as possible. `f` must not block for long.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
  // Blocks the calling thread until `d` has passed on this clock. Meant for
  // worker threads and tests, never for I/O threads: inside a
  // NoBlockingScope it fails at once with ErrWouldBlock (blocking.h).
  Status SleepFor(Duration d);
};

// The process clock: wall time, and one timer thread for all timers.
Clock& SystemClock();

// A clock that stands still until told to move. Timers whose time has come
// run synchronously inside Advance/Set, in time order, outside its lock.
// A timer made with a zero or negative duration runs at the next Advance or
// Set (Advance(0) fires it), never inside AfterFunc itself. Set may move the
// clock backwards.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;
  TimePoint Now() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;
  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of timers not yet fired or stopped.
  std::size_t PendingTimers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brenvix
