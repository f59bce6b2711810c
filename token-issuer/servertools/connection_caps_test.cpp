#include "token-issuer/servertools/connection_caps.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

namespace brenvix::servertools {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1 << 30;

TEST(ConnectionCaps, FromTheDescriptorLimitAndTheMemory) {
  struct Case {
    std::string name;
    std::size_t descriptors;
    std::uint64_t memory;
    std::size_t connections;
    std::size_t handshakes;
  };
  const std::vector<Case> cases = {
      {"a low limit caps both alike", 256, 16 * kGiB, 192, 192},
      {"the common soft limit", 1024, 16 * kGiB, 768, 768},
      {"a raised limit: handshakes at their own cap", 524288, 16 * kGiB, 393216, 4096},
      {"a small container: a sixteenth of its memory", 524288, 1 * kGiB, 393216, 682},
      {"a tiny one: still a few", 524288, 8 * kMiB, 393216, 16},
      {"memory unknown", 524288, 0, 393216, 4096},
      {"no limit below the least", 4, 16 * kGiB, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t connections = MainConnectionCapFor(c.descriptors);
    EXPECT_EQ(connections, c.connections);
    EXPECT_EQ(HandshakeCapFor(connections, c.memory), c.handshakes);
  }
}

TEST(ConnectionCaps, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 512 || was.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "hard limit too low";
  rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(MainConnectionCap(), 192u);
  const Status raised = RaiseDescriptorLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(now.rlim_cur, was.rlim_max);
  EXPECT_EQ(now.rlim_max, was.rlim_max);
}

}  // namespace
}  // namespace brenvix::servertools
