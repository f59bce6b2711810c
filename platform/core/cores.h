// How many threads a per-core design should start.
#pragma once

#include <cstddef>

namespace brenvix {

// The cores this process may run on: those of its CPU affinity (a cpuset of
// a container, taskset), else the online ones; at least one.
std::size_t UsableCores();

}  // namespace brenvix
