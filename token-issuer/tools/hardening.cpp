/*
 * Implements each start-up step twice: a Try function makes the system calls and returns the
 * reason for a failure, and a void partner passes that reason to ExitWith, which writes it and
 * ends the process. The two limit steps receive their system call as a function pointer, so a
 * refusal can be tried without the system refusing.
 */
#include "token-issuer/tools/hardening.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brenvix::tools {
namespace internal {
namespace {

int SystemSetRlimit(int resource, const void* limit) {
  return ::setrlimit(static_cast<__rlimit_resource_t>(resource), static_cast<const rlimit*>(limit));
}
int SystemMlockAll(int flags) { return ::mlockall(flags); }

}  // namespace

Status TryDisableCoreDumpsWith(SetRlimitFn setrlimit_fn) {
  rlimit limit{};
  // The hard limit goes to 0 as well; with only the soft one lowered, the process could raise it
  // again.
  limit.rlim_cur = 0;
  limit.rlim_max = 0;
  if (setrlimit_fn(RLIMIT_CORE, &limit) != 0) {
    return Failf("failed to disable core dumps: {}", std::strerror(errno));
  }
  return {};
}

Status TryMlockAllWith(MlockAllFn mlockall_fn) {
  // MCL_CURRENT covers the pages mapped now, MCL_FUTURE those mapped later, such as new heap and
  // thread stacks.
  if (mlockall_fn(MCL_CURRENT | MCL_FUTURE) != 0) {
    return Failf("failed to prevent memory swapping (mlockall): {}", std::strerror(errno));
  }
  return {};
}

void ExitWith(std::string_view message) {
  std::string line(message);
  line += '\n';
  // Straight to the descriptor: nothing buffered, nothing else flushed.
  for (std::size_t off = 0; off < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // A short write goes on from off; an error ends the loop, as the exit must happen even when
    // standard error is unusable.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::_exit(2);
}

}  // namespace internal

Status TryDisableCoreDumps() {
  return internal::TryDisableCoreDumpsWith(internal::SystemSetRlimit);
}
Status TryMlockAll() { return internal::TryMlockAllWith(internal::SystemMlockAll); }

Status TryOpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Going upwards matters: once 0 is open, the lowest free number can be 1.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return Failf("failed to open /dev/null: {}", std::strerror(errno));
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      ::close(opened);
      if (moved < 0) return Failf("failed to open /dev/null: {}", std::strerror(errno));
    }
  }
  return {};
}

void OpenClosedStandardDescriptors() {
  if (auto s = TryOpenClosedStandardDescriptors(); !s) internal::ExitWith(s.error().Message());
}

void DisableCoreDumps() {
  if (auto s = TryDisableCoreDumps(); !s) internal::ExitWith(s.error().Message());
}

void MlockAll() {
  if (auto s = TryMlockAll(); !s) internal::ExitWith(s.error().Message());
}

}  // namespace brenvix::tools
