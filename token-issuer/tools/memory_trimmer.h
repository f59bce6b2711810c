// Gives the allocator's free memory back to the system now and then. glibc
// keeps several arenas for a process of many threads (a few per core, see
// malloc_arenas.h), and each holds on to the most it ever held: under
// bursts (many loads waiting at once, large bodies refused) the sum creeps
// up over a long run though nothing more is in use.
#pragma once

#include <functional>
#include <utility>

#include "platform/core/clock.h"
#include "platform/core/periodic_timer.h"

namespace brenvix::tools {

// Returns free pages of every arena to the system (glibc's malloc_trim; a
// no-op elsewhere).
void ReleaseFreeMemory();

class MemoryTrimmer {
 public:
  static constexpr Duration kEvery = std::chrono::minutes(1);

  // Runs `release` every `every` on `clock`'s timers until destroyed.
  explicit MemoryTrimmer(Clock& clock = SystemClock(), Duration every = kEvery,
                         std::function<void()> release = ReleaseFreeMemory)
      : timer_(clock, every, std::move(release)) {}

 private:
  PeriodicTimer timer_;
};

}  // namespace brenvix::tools
