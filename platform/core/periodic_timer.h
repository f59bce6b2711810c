// A tick at every whole interval from the start, on a clock's timers.
#pragma once

#include <functional>
#include <memory>

#include "platform/core/clock.h"

namespace brenvix {

// Runs `tick` at start + interval, start + 2 × interval, … on `clock`'s
// timers until stopped or destroyed. Ticks never overlap: one that runs past
// a mark skips it. The marks are counted without multiplying, so a long
// interval cannot overflow.
class PeriodicTimer {
 public:
  PeriodicTimer(Clock& clock, Duration interval, std::function<void()> tick);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // No tick starts after Stop; one already running ends on its own.
  void Stop();

 private:
  struct State;
  static void ScheduleNext(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace brenvix
