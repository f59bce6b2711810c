// The bytes the process has allocated on the heap and not freed, for tests
// and fuzz targets that bound what a connection holds: from the address
// sanitizer's allocator when it runs, else from glibc's.
#pragma once

#include <malloc.h>

#include <cstddef>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace brenvix::derp::testing {

inline std::size_t HeapBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace brenvix::derp::testing
