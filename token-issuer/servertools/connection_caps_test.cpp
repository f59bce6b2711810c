/*
 * Checks the cap arithmetic against a table of worked figures, then checks the raising of the real
 * process's soft descriptor limit. The second test changes a limit that the whole process shares,
 * so it saves the old values first and puts them back after the raise.
 */
#include "token-issuer/servertools/connection_caps.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/core/cores.h"

namespace brenvix::servertools {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// The shift is done in int, where 30 is the largest that still fits 32 bits with a sign.
constexpr std::uint64_t kGiB = 1 << 30;

TEST(ConnectionCaps, FromTheDescriptorLimitAndTheMemory) {
  struct Case {
    std::string name;
    std::size_t descriptors;
    std::size_t cores;
    std::uint64_t memory;
    std::size_t connections;
    std::size_t handshakes;
  };
  const std::vector<Case> cases = {
      {"a low limit caps both alike", 256, 2, 16 * kGiB, 186, 186},
      {"many cores' own descriptors come off first", 256, 16, 16 * kGiB, 144, 144},
      {"the common soft limit", 1024, 4, 16 * kGiB, 756, 756},
      {"a raised limit: handshakes at their own cap", 524288, 64, 16 * kGiB, 393024, 4096},
      {"a small container: a sixteenth of its memory", 524288, 2, 1 * kGiB, 393210, 682},
      {"a tiny one: still a few", 524288, 2, 8 * kMiB, 393210, 16},
      {"memory unknown", 524288, 2, 0, 393210, 4096},
      {"no limit below the least", 4, 1, 16 * kGiB, 16, 16},
      {"more cores than descriptors", 64, 32, 16 * kGiB, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The computed cap feeds the handshake cap, as in MainHandshakeCap, so a low connection cap
    // shows in both columns.
    const std::size_t connections = MainConnectionCapFor(c.descriptors, c.cores);
    EXPECT_EQ(connections, c.connections);
    EXPECT_EQ(HandshakeCapFor(connections, c.memory), c.handshakes);
  }
}

TEST(ConnectionCaps, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // The soft limit is about to become 256, so the hard one must lie clearly above it for a raise
  // to show.
  if (was.rlim_max < 512 || was.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "hard limit too low";
  rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(MainConnectionCap(), MainConnectionCapFor(256, UsableCores()));
  const Status raised = RaiseDescriptorLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &was);
  // The old limits were handed back to setrlimit before this check, so leaving the test here does
  // not keep the process at 256.
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(now.rlim_cur, was.rlim_max);
  EXPECT_EQ(now.rlim_max, was.rlim_max);
}

}  // namespace
}  // namespace brenvix::servertools
