// The watch loop's pace and what it logs of its peer: one that never
// answers, one that accepts and drops at once, one that comes back; and
// the loop itself saying so through the client's log function.
#include "platform/derp/watch_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/testing/eventually.h"
#include "platform/derp/client.h"
#include "platform/derp/testing/test_relay.h"
#include "platform/net/socket_conn.h"

namespace brenvix::derp {
namespace {

using namespace std::chrono_literals;
using Time = WatchRetry::Time;

struct Logged {
  Duration at;
  std::string line;
};

// A peer that refuses every connect, for `span`: the waits climb to the
// cap and stay there, and the lines, the first at once, come ever further
// apart (up to the log back-off's cap), each counting the failures so far.
TEST(WatchRetry, AnUnreachablePeerIsLoggedOncePerStepOfTheLogBackOff) {
  WatchRetry retry;
  const Time start;
  Duration t{0};
  std::vector<Duration> waits;
  std::vector<Logged> lines;
  int failures = 0;
  while (t < 1h) {
    const WatchRetry::Next next = retry.ConnectFailed(start + t, "refused");
    ++failures;
    if (next.line) {
      lines.push_back({t, *next.line});
      if (failures > 1) {
        EXPECT_NE(next.line->find("(" + std::to_string(failures) + " failures over "),
                  std::string::npos)
            << *next.line;
      }
    }
    waits.push_back(next.wait);
    t += next.wait;
  }
  const std::vector<Duration> climb = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5s, 5s};
  EXPECT_EQ(std::vector<Duration>(waits.begin(), waits.begin() + 8), climb);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].at, Duration(0));
  EXPECT_EQ(lines[0].line, "connect failed: refused; next try in 100ms");
  int in_30s = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].at < 30s) ++in_30s;
    if (i >= 2) {
      const Duration gap = lines[i].at - lines[i - 1].at;
      EXPECT_GE(gap, lines[i - 1].at - lines[i - 2].at) << lines[i].line;
      EXPECT_LE(gap, WatchRetry::kMaxLogGap + WatchRetry::kMaxWait) << lines[i].line;
    }
  }
  // Against a retry every 5 s, six an hour at most before the cap of the
  // log's gaps, then one every five minutes.
  EXPECT_GE(in_30s, 3);
  EXPECT_LE(in_30s, 8);
  EXPECT_LE(lines.size(), 25u);
}

// A peer that accepts and drops every connection at once is retried at the
// pace of failures, not at the first wait, and logs no more than a failure
// and a recovery per step of the log back-off.
TEST(WatchRetry, APeerThatDropsAtOnceIsRetriedAndLoggedAtThePaceOfFailures) {
  WatchRetry retry;
  const Time start;
  Duration t{0};
  int tries = 0, connected_lines = 0, failure_lines = 0;
  bool last_was_connected = false;
  while (t < 10min) {
    if (auto line = retry.Connected(start + t, "nodekey:k")) {
      EXPECT_FALSE(last_was_connected) << "two recoveries without a failure between: " << *line;
      last_was_connected = true;
      ++connected_lines;
    }
    t += 1ms;
    const WatchRetry::Next next = retry.Lost(start + t, "EOF");
    if (next.line) {
      EXPECT_TRUE(next.line->starts_with("connection lost: EOF")) << *next.line;
      last_was_connected = false;
      ++failure_lines;
    }
    t += next.wait;
    ++tries;
  }
  EXPECT_LE(tries, 10 * 60 / 5 + 10);
  EXPECT_LE(failure_lines, 12);
  EXPECT_LE(connected_lines, failure_lines + 1);
}

// The first connection and each recovery after a logged failure are said;
// a connection that served for a while, once lost, starts a fresh run: its
// loss is logged at once and retried at the first wait.
TEST(WatchRetry, RecoveriesAreLoggedAndASteadyConnectionStartsAFreshRun) {
  WatchRetry retry;
  const Time t0;
  EXPECT_EQ(retry.Connected(t0, "nodekey:k"), "connected to relay nodekey:k");
  WatchRetry::Next lost = retry.Lost(t0 + 1h, "EOF");
  EXPECT_EQ(lost.line, "connection lost: EOF; next try in 100ms");
  EXPECT_EQ(lost.wait, 100ms);
  WatchRetry::Next failed = retry.ConnectFailed(t0 + 1h + 100ms, "refused");
  EXPECT_EQ(failed.line, std::nullopt) << "held back: within the first log gap";
  EXPECT_EQ(failed.wait, 200ms);
  EXPECT_EQ(retry.Connected(t0 + 1h + 300ms, "nodekey:k"),
            "connected to relay nodekey:k after 2 failures over 300ms");
  // Lost at once, within the log gap: the run goes on, held back, at the
  // next wait, and the reconnect is not said again.
  lost = retry.Lost(t0 + 1h + 600ms, "EOF");
  EXPECT_EQ(lost.line, std::nullopt);
  EXPECT_EQ(lost.wait, 400ms);
  EXPECT_EQ(retry.Connected(t0 + 1h + 1s, "nodekey:k"), std::nullopt);
  // Lost after serving steadily: a new run.
  lost = retry.Lost(t0 + 2h, "reset by peer");
  EXPECT_EQ(lost.line, "connection lost: reset by peer; next try in 100ms");
  EXPECT_EQ(lost.wait, 100ms);
}

const std::string kMeshKey(64, 'a');

// Through the loop: connects the dialer refuses are logged on the client's
// own log function, once for the run, and so is the recovery once the
// peer answers, with the failures it took.
TEST(WatchLoop, FailedConnectsAndTheRecoveryReachTheClientsLog) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.server().SetMeshKey(kMeshKey));
  testing::LogLines logged, info;
  auto made = Client::NewClient(NodePrivate::Generate(), relay.URL(), logged.Func(), nullptr);
  ASSERT_TRUE(made);
  std::shared_ptr<Client> mesh = *made;
  ASSERT_TRUE(mesh->SetMeshKey(kMeshKey));
  mesh->WatchConnectionChanges();
  std::atomic<int> dials{0};
  const std::uint16_t port = relay.port();
  mesh->SetDialer(
      [&, port](std::string_view, std::string_view) -> Result<std::unique_ptr<net::Conn>> {
        if (++dials <= 3) return Failf("refused by the test");
        auto c = net::DialTCP("127.0.0.1", port, 10s);
        if (!c) return Fail(c.error());
        return std::unique_ptr<net::Conn>(std::move(*c));
      });
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  std::thread watch([&] {
    mesh->RunWatchConnectionLoop(
        ctx, NodePrivate::Generate().Public(), info.Func(), [](const NodePublic&) {},
        [](const NodePublic&) {});
  });
  const std::string recovered = "connected to relay " + relay.server().PublicKey().String();
  EXPECT_TRUE(Eventually([&] { return logged.Contains(recovered); }));
  cancel();
  watch.join();
  const std::vector<std::string> lines = logged.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "connect failed: refused by the test; next try in 100ms");
  EXPECT_TRUE(lines[1].starts_with(recovered + " after 3 failures over ")) << lines[1];
  EXPECT_TRUE(info.Lines().empty()) << ::testing::PrintToString(info.Lines());
}

}  // namespace
}  // namespace brenvix::derp
