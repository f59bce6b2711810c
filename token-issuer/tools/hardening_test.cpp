#include "token-issuer/tools/hardening.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace brenvix::tools {
namespace {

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
    DisableCoreDumps();
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    ::_exit(limit.rlim_cur == 0 && limit.rlim_max == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HardeningTest, RefusalEndsTheProcessWithStatusTwoAndTheMessage) {
  EXPECT_EXIT(internal::ExitWith("failed to prevent memory swapping (mlockall): denied"),
              ::testing::ExitedWithCode(2),
              "^failed to prevent memory swapping \\(mlockall\\): denied\n$");
}

}  // namespace
}  // namespace brenvix::tools
