// Bounds glibc's malloc arenas by the cores the process may use. glibc
// gives each thread that allocates an arena of its own until there are
// 8 per CPU of the host, whatever the process's affinity or CPU quota, and
// an arena keeps free space that it once held: a process held to one core
// of sixteen that keeps starting threads (a product call per loader thread)
// ends with a hundred arenas and grows with each. A few per core keep the
// threads that run at the same moment, at most one per core, apart.
#pragma once

#include <cstddef>
#include <string_view>

namespace brenvix::tools {

inline constexpr std::size_t kArenasPerCore = 4;

// The bound for `cores` cores, or 0 where the operator chose one
// (`malloc_arena_max` is MALLOC_ARENA_MAX, `tunables` GLIBC_TUNABLES; an
// empty value counts as unset).
std::size_t ArenaBound(std::size_t cores, std::string_view malloc_arena_max,
                       std::string_view tunables);

// Sets the bound for the cores this process may use (its CPU affinity, or
// fewer where a cgroup quota grants less time) unless the environment sets
// one; nothing where the allocator is not glibc's. Call first thing in
// main, before any thread.
void BoundMallocArenas();

}  // namespace brenvix::tools
