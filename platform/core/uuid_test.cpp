#include "platform/core/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

namespace brenvix {
namespace {

TEST(NewUUID, CanonicalVersion4FormAndDistinct) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// A forked child does not repeat the identifiers its parent goes on to make.
TEST(NewUUID, ForkedChildDrawsItsOwn) {
  NewUUID();  // the parent's pool is filled before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = NewUUID();
    const bool sent = write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  const std::string mine = NewUUID();
  std::string theirs(36, '\0');
  ASSERT_EQ(read(fds[0], theirs.data(), theirs.size()), 36);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_NE(mine, theirs);
}

TEST(RandomBytes, FillsLargeBuffersWithoutZeroRuns) {
  std::vector<std::byte> buf(1 << 16);
  RandomBytes(buf);
  // A missed fill would leave zeros; 64 KiB of random bytes holds ~256 of them.
  const auto zeros = std::count(buf.begin(), buf.end(), std::byte{0});
  EXPECT_LT(zeros, 600);
}

}  // namespace
}  // namespace brenvix
