/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to the hardware count,
 * raised to one.
 */
#include "platform/core/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace brenvix {

std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace brenvix
