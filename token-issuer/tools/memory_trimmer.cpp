/*
 * Trims glibc's heap on call; libc headers included here define __GLIBC__.
 */
#include "token-issuer/tools/memory_trimmer.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brenvix::tools {

// A pad of 0 leaves no spare space at the heap top.
void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace brenvix::tools
