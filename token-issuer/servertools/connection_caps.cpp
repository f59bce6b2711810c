/*
 * Turns the process's descriptor limit, core count and memory into connection caps. The functions
 * ending in "For" are plain arithmetic on their arguments; the others read the descriptor limit
 * afresh at each call and store nothing. RaiseDescriptorLimit therefore has to run before the caps
 * are asked for, or they follow the lower soft limit.
 */
#include "token-issuer/servertools/connection_caps.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/core/cores.h"

namespace brenvix::servertools {
namespace {

std::size_t DescriptorLimit() {
  rlimit r{};
  // An unreadable or unlimited soft limit counts as 1,048,576, which keeps the arithmetic built on
  // it finite.
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(r.rlim_cur);
}

// The first figure of the file; none when it holds another word ("max").
std::uint64_t FileFigure(const char* path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // The whole word must be digits: "max" and a figure beyond 64 bits both give 0, which
  // MemoryBytes skips.
  return ec == std::errc() && end == word.data() + word.size() ? v : 0;
}

// The machine's memory, or the control group's limit when it is lower
// (version 2, then version 1, whose "no limit" is a figure past any
// machine's).
std::uint64_t MemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t memory = pages > 0 && page > 0
                             ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                             : 0;
  for (const char* path :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    const std::uint64_t limit = FileFigure(path);
    if (limit > 0 && (memory == 0 || limit < memory)) memory = limit;
  }
  return memory;
}

}  // namespace

Status RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
    return Failf("cannot read the descriptor limit: {}", std::strerror(errno));
  }
  if (r.rlim_cur == r.rlim_max) return {};
  const rlim_t was = r.rlim_cur;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) {
    return Failf("cannot raise the descriptor limit from {} to {}: {}", was, r.rlim_max,
                 std::strerror(errno));
  }
  return {};
}

std::size_t MainConnectionCapFor(std::size_t descriptor_limit, std::size_t cores) {
  const std::size_t own = kDescriptorsPerCore * cores;
  const std::size_t rest = descriptor_limit > own ? descriptor_limit - own : 0;
  // Dividing first rounds down: 256 descriptors and 2 cores leave 248, and 248 / 4 * 3 = 186. The
  // floor of 16 applies even when the descriptor limit itself is lower.
  return std::max<std::size_t>(16, rest / 4 * 3);
}

std::size_t HandshakeCapFor(std::size_t connection_cap, std::uint64_t memory_bytes) {
  // With 1 GiB, a sixteenth is 64 MiB, which holds 682 handshakes of 96 KiB.
  const std::uint64_t by_memory =
      memory_bytes == 0
          ? kMaxHandshakes
          : std::clamp<std::uint64_t>(memory_bytes / 16 / kHandshakeBytes, 16, kMaxHandshakes);
  return std::min<std::size_t>(connection_cap, static_cast<std::size_t>(by_memory));
}

std::size_t MainConnectionCap() { return MainConnectionCapFor(DescriptorLimit(), UsableCores()); }

std::size_t MainHandshakeCap() { return HandshakeCapFor(MainConnectionCap(), MemoryBytes()); }

std::size_t ReadinessConnectionCap() {
  // A limit of 1,024 gives 64; the bounds take over below 128 and above 2,048.
  return std::clamp<std::size_t>(DescriptorLimit() / 16, 8, 128);
}

}  // namespace brenvix::servertools
