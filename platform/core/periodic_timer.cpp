/*
 * Re-arms a one-shot timer after each tick. The callback holds the state weakly, so a pending
 * timer does not keep it alive, and runs the tick without the mutex, which Stop can therefore take
 * meanwhile. ScheduleNext checks the stopped flag under that mutex before arming another.
 */
#include "platform/core/periodic_timer.h"

#include <mutex>
#include <utility>

namespace brenvix {

struct PeriodicTimer::State {
  Clock& clock;
  Duration interval;
  TimePoint start;
  std::function<void()> tick;
  std::mutex mu;  // guards the fields below
  std::shared_ptr<Timer> timer;
  bool stopped = false;
};

PeriodicTimer::PeriodicTimer(Clock& clock, Duration interval, std::function<void()> tick)
    : state_(std::make_shared<State>(clock, interval, clock.Now(), std::move(tick))) {
  ScheduleNext(state_);
}

PeriodicTimer::~PeriodicTimer() { Stop(); }

void PeriodicTimer::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  if (state_->timer) state_->timer->Stop();
}

void PeriodicTimer::ScheduleNext(const std::shared_ptr<State>& s) {
  std::lock_guard lock(s->mu);
  if (s->stopped) return;
  const Duration since_start = s->clock.Now() - s->start;
  // With an interval of 10 and 23 elapsed, 10 - 3 leaves 7, which lands on the mark at 30.
  const Duration until_tick = s->interval - since_start % s->interval;
  std::weak_ptr<State> weak = s;
  s->timer = s->clock.AfterFunc(until_tick, [weak] {
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      if (state->stopped) return;
    }
    state->tick();
    ScheduleNext(state);
  });
}

}  // namespace brenvix
