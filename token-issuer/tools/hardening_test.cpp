/*
 * Checks the hardening steps by their messages and by their effect on a process. Steps that change
 * limits or descriptors, or that end the process, run in a child, which reports through its exit
 * status, so the test process stays as it was.
 */
#include "token-issuer/tools/hardening.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace brenvix::tools {
namespace {

// errno is set because the step under test reads it to build its message.
int RefuseWithEperm(int, const void*) {
  errno = EPERM;
  return -1;
}
int RefuseWithEnomem(int) {
  errno = ENOMEM;
  return -1;
}
int Accept(int) { return 0; }

TEST(HardeningTest, FailureMessages) {
  auto core = internal::TryDisableCoreDumpsWith(RefuseWithEperm);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().Message(), "failed to disable core dumps: Operation not permitted");
  auto lock = internal::TryMlockAllWith(RefuseWithEnomem);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(),
            "failed to prevent memory swapping (mlockall): Cannot allocate memory");
  EXPECT_TRUE(internal::TryMlockAllWith(Accept));
}

TEST(HardeningTest, CoreDumpsAreDisabledForTheProcess) {
  // In a child, so the test process keeps its limits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // If the limit is refused, this call ends the child with status 2; status 1 means it returned
    // but a limit is not zero.
    DisableCoreDumps();
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    ::_exit(limit.rlim_cur == 0 && limit.rlim_max == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status has a meaning only after a normal exit, not after a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each set of closed standard descriptors, in a child: the closed ones end
// on /dev/null, the open ones stay what they were, and the next descriptor
// opened is none of the three.
TEST(HardeningTest, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct stat before[3] = {};
      // Taken before anything is closed, as the reference for the descriptors that stay open.
      for (int fd = 0; fd < 3; ++fd) ::fstat(fd, &before[fd]);
      for (int fd : closed) ::close(fd);
      // Each check has its own status, since the child may have no standard error to write to: 31,
      // for example, means that descriptor 1 is open on the wrong file.
      if (!TryOpenClosedStandardDescriptors()) ::_exit(10);
      struct stat null_st {};
      if (::stat("/dev/null", &null_st) != 0) ::_exit(11);
      for (int fd = 0; fd < 3; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) ::_exit(20 + fd);
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        const struct stat& want = was_closed ? null_st : before[fd];
        // Device and inode together identify a file, whichever descriptor it is open on.
        if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) ::_exit(30 + fd);
      }
      // The system hands out the lowest free number, so a result of 2 or less would reveal a
      // standard descriptor still closed.
      const int next = ::eventfd(0, EFD_CLOEXEC);
      ::_exit(next > 2 ? 0 : 40);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(HardeningTest, RefusalEndsTheProcessWithStatusTwoAndTheMessage) {
  // The pattern is anchored at both ends: the message and one newline are all that may appear on
  // standard error.
  EXPECT_EXIT(internal::ExitWith("failed to prevent memory swapping (mlockall): denied"),
              ::testing::ExitedWithCode(2),
              "^failed to prevent memory swapping \\(mlockall\\): denied\n$");
}

}  // namespace
}  // namespace brenvix::tools
