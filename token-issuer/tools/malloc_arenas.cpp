/*
 * Derives a limit for malloc arenas from the usable cores and sets it through mallopt, unless the
 * environment already chooses one. ArenaBound decides from its arguments alone; BoundMallocArenas
 * gathers them.
 */
#include "token-issuer/tools/malloc_arenas.h"

#include <algorithm>
#include <cstdlib>

#include "platform/core/cores.h"
#include "platform/core/cpu_quota.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brenvix::tools {

std::size_t ArenaBound(std::size_t cores, std::string_view malloc_arena_max,
                       std::string_view tunables) {
  if (!malloc_arena_max.empty()) return 0;
  // "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"
  for (std::size_t at = 0; at <= tunables.size();) {
    // The last entry has no colon; without the min, npos + 1 would wrap to 0 and the loop would
    // start over.
    const std::size_t end = std::min(tunables.find(':', at), tunables.size());
    if (tunables.substr(at, end - at).starts_with("glibc.malloc.arena_max=")) return 0;
    at = end + 1;
  }
  // Zero cores count as one, so a computed bound is at least 4 and never the 0 that means "leave
  // it".
  return kArenasPerCore * std::max<std::size_t>(1, cores);
}

void BoundMallocArenas() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::size_t cores = UsableCores();
  // With 16 cores and a quota of 1, the bound is 4.
  if (auto quota = CgroupQuotaCores()) cores = std::min(cores, *quota);
  const std::size_t bound = ArenaBound(cores, env("MALLOC_ARENA_MAX"), env("GLIBC_TUNABLES"));
#if defined(__GLIBC__)
  if (bound != 0) (void)mallopt(M_ARENA_MAX, static_cast<int>(bound));
#else
  (void)bound;
#endif
}

}  // namespace brenvix::tools
