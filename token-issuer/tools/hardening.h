// Process hardening at start-up: no core dumps (a core file would hold the
// private keys) and no swapping (all memory locked). When the operating
// system refuses, the process ends at once with status 2 and the reason on
// standard error; nothing is logged.
#pragma once

#include <string_view>

#include "platform/core/error.h"

namespace brenvix::tools {

void DisableCoreDumps();
void MlockAll();

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// the first descriptor the process opens (an eventfd, a socket) cannot
// become its standard output and take its log lines. Runs first of all;
// when /dev/null cannot be opened the process ends with status 2.
void OpenClosedStandardDescriptors();
Status TryOpenClosedStandardDescriptors();

// The steps without ending the process, for callers that decide themselves.
// The error texts are the messages written on failure.
Status TryDisableCoreDumps();
Status TryMlockAll();

namespace internal {
// Runs one step with the given system call stand-ins (for tests).
using SetRlimitFn = int (*)(int resource, const void* limit);
using MlockAllFn = int (*)(int flags);
Status TryDisableCoreDumpsWith(SetRlimitFn setrlimit_fn);
Status TryMlockAllWith(MlockAllFn mlockall_fn);
[[noreturn]] void ExitWith(std::string_view message);
}  // namespace internal

}  // namespace brenvix::tools
