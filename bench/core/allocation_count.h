// A count of every heap allocation the process makes through operator new,
// for benchmarks that report allocations per operation.
#pragma once

#include <cstdint>

namespace brenvix::bench {

std::uint64_t AllocationCount();

}  // namespace brenvix::bench
