#include "token-issuer/tools/memory_trimmer.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>
#include <utility>

namespace brenvix::tools {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

struct MemoryTrimmer::State {
  Clock& clock;
  Duration every;
  std::function<void()> release;
  std::mutex mu;
  bool stopped = false;
  std::shared_ptr<Timer> timer;
};

MemoryTrimmer::MemoryTrimmer(Clock& clock, Duration every, std::function<void()> release)
    : state_(std::make_shared<State>(clock, every, std::move(release))) {
  Arm(state_);
}

MemoryTrimmer::~MemoryTrimmer() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  if (state_->timer) state_->timer->Stop();
}

void MemoryTrimmer::Arm(const std::shared_ptr<State>& s) {
  std::weak_ptr<State> weak = s;
  auto timer = s->clock.AfterFunc(s->every, [weak] {
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      if (state->stopped) return;
    }
    state->release();
    Arm(state);
  });
  std::lock_guard lock(s->mu);
  if (s->stopped) {
    timer->Stop();
    return;
  }
  s->timer = std::move(timer);
}

}  // namespace brenvix::tools
