/*
 * Tests the parser and the limiter directly, and the server through its answers and its log. The
 * fixture gives the server one known key, a fixed wall clock, a hand-moved monotonic clock and an
 * output that keeps the JSON lines. Exchange plays the client over a socket pair, while tests of
 * limits and races call record directly. Time in the limiter windows moves only through Advance,
 * so the counts do not depend on how fast a test runs.
 */
#include "protocoldiag/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/logging/json_handler.h"
#include "platform/net/socket_conn.h"
#include "protocoldiag/testing/beacon_maker.h"

namespace brenvix::protocoldiag {
namespace {

using namespace std::chrono_literals;
using testing::Key32;
using testing::MakeBeacon;

// Keeps raw log lines in the order written. The vector has no lock of its own; the tests read it
// after the threads that log have been joined.
class Capture : public logging::Output {
 public:
  Status Write(std::string_view line) const override {
    lines.emplace_back(line);
    return {};
  }
  std::vector<nlohmann::json> Parsed(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines) {
      auto j = nlohmann::json::parse(l);
      // The message text is under "M", so this picks the lines of one kind and leaves the others
      // out.
      if (j["M"] == msg) out.push_back(j);
    }
    return out;
  }
  mutable std::vector<std::string> lines;
};

// A manual monotonic clock for the rate-limit windows.
struct MonoFake {
  // Shared, because the server's two limiters hold copies of the function: one Advance has to move
  // the time for both of them.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  MonoNow Fn() const {
    return [ns = ns] { return MonoTime(std::chrono::nanoseconds(ns->load())); };
  }
  void Advance(Duration d) { ns->fetch_add(d.count()); }
};

class DiagServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = logging::NewJSONLoggerWithOptions({.output = out_, .zone = 0s},
                                                {{"service", "token-issuer"}});
    auto keys = BeaconKeys::NewBeaconKeys({{"k1", Key32('a')}});
    auto srv = Server::NewServer(std::make_shared<BeaconKeys>(*keys), &logger_,
                                 {.wall = &wall_, .mono = mono_.Fn()});
    ASSERT_TRUE(srv);
    srv_ = *srv;
  }
  // The run id and expiry are pasted in unescaped, so they must be plain text without quotes. The
  // default expiry lies five years after the fixture's wall clock. No team is given, which is why
  // the arrival test expects an empty teamName.
  static std::string Beacon(std::string rid, std::string exp = "2030-01-01T00:00:00Z") {
    return MakeBeacon(Key32('a'), R"({"kid":"k1","rid":")" + rid +
                                      R"(","at":"synthetic","aid":"a1","exp":")" + exp + R"("})");
  }
  // Runs one exchange over a socket pair: what the server wrote back.
  std::string Exchange(const std::string& sent, bool close_after_send = true) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    net::SocketConn server_side(fds[0]), agent(fds[1]);
    std::thread t([&] { srv_->ServeLineConn(server_side, "overlay"); });
    EXPECT_TRUE(agent.Write(sent));
    // Closes the sending half only: the server sees the end of input, and the answer can still
    // come back. With false, the server has to stop without that signal.
    if (close_after_send) ::shutdown(fds[1], SHUT_WR);
    // ServeLineConn leaves the connection open, so the server's end is closed here once it has
    // returned. Without that the read loop below would wait for more data and not end.
    std::thread closer([&] {
      t.join();
      server_side.Close();
    });
    std::string got;
    char buf[1024];
    for (;;) {
      auto n = agent.Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    closer.join();
    return got;
  }

  std::shared_ptr<Capture> out_ = std::make_shared<Capture>();
  logging::Logger logger_{nullptr};
  FakeClock wall_{*ParseRFC3339("2025-01-01T00:00:00Z")};
  MonoFake mono_;
  std::shared_ptr<Server> srv_;
};

TEST(LineProtocol, ParseTable) {
  struct Case {
    std::string line;
    std::string want;  // "b|p|e" or the error text
  };
  const std::string malformed = "protocoldiag: malformed protocol diagnostics line";
  // The tag includes its blank, so "PD1b p e" is a foreign line, while "PD1 " alone passes the tag
  // and fails on its empty first piece. The third row shows that a whole run of line ends is
  // stripped.
  const Case cases[] = {
      {"PD1 b p e\r\n", "b|p|e"},
      {"PD1 b p e", "b|p|e"},
      {"PD1 b p e\n\r\n", "b|p|e"},
      {"pd1 b p e\n", "protocoldiag: not a protocol diagnostics line"},
      {"PD1b p e\n", "protocoldiag: not a protocol diagnostics line"},
      {"PD1 b  p e\n", malformed},
      {"PD1 b p e f\n", malformed},
      {"PD1 b p e \n", malformed},
      {"PD1 b p\te\n", malformed},
      {"PD1 b p\n", malformed},
      {"PD1 \n", malformed},
  };
  for (const Case& c : cases) {
    auto r = ParseLineRequest(c.line);
    const std::string got = r ? r->beacon + "|" + r->probe + "|" + r->echo : r.error().Message();
    EXPECT_EQ(got, c.want) << c.line;
  }
  EXPECT_EQ(EncodeLineResponse(true, "e1"), "PD1 OK true e1\n");
  EXPECT_EQ(EncodeLineResponse(false, "x"), "PD1 OK false x\n");
}

TEST(RateLimiter, FixedWindowRestartsAtCall) {
  MonoFake mono;
  auto rl = newRateLimiter(2, 1s, mono.Fn());
  EXPECT_TRUE(rl->allow());
  EXPECT_TRUE(rl->allow());
  EXPECT_FALSE(rl->allow());
  mono.Advance(999ms);
  EXPECT_FALSE(rl->allow());
  mono.Advance(1ms);  // one full interval since the window began
  EXPECT_TRUE(rl->allow());
  // The second window began at 1000 ms, so 1500 ms is still inside it. The call at its start took
  // one of the two allowances, this one takes the other, and the third is refused.
  mono.Advance(500ms);
  EXPECT_TRUE(rl->allow());
  EXPECT_FALSE(rl->allow());
}

TEST_F(DiagServerTest, AnswersAndLogsArrivalOnce) {
  const std::string b = Beacon("run-1");
  EXPECT_EQ(Exchange("PD1 " + b + " probe-a echo1\r\n"), "PD1 OK true echo1\n");
  // Only the echo differs, and the echo is not part of the seen key, so this is a repeat: answered
  // again but not logged again.
  EXPECT_EQ(Exchange("PD1 " + b + " probe-a echo2\n"), "PD1 OK true echo2\n");
  auto arrivals = out_->Parsed("protocoldiag arrival");
  ASSERT_EQ(arrivals.size(), 1u);
  const auto& j = arrivals[0];
  EXPECT_EQ(j["component"], "protocoldiag");
  EXPECT_EQ(j["runId"], "run-1");
  EXPECT_EQ(j["agentType"], "synthetic");
  EXPECT_EQ(j["agentId"], "a1");
  EXPECT_EQ(j["teamName"], "");
  EXPECT_EQ(j["protocol"], "overlay");
  EXPECT_EQ(j["probe"], "probe-a");
  // Another probe name is another arrival.
  EXPECT_EQ(Exchange("PD1 " + b + " probe-b e\n"), "PD1 OK true e\n");
  EXPECT_EQ(out_->Parsed("protocoldiag arrival").size(), 2u);
}

TEST_F(DiagServerTest, NoAnswerWithoutLineEndOrForBadLines) {
  const std::string b = Beacon("run-1");
  // All three fields are there, but without a newline the text does not count as a line and is not
  // parsed.
  EXPECT_EQ(Exchange("PD1 " + b + " p e"), "");
  auto failed = out_->Parsed("protocoldiag line read failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "EOF");
  EXPECT_EQ(failed[0]["protocol"], "overlay");
  // The second blank makes an empty piece, and the next request fails on the lower-case tag. Both
  // are logged as bad lines and get no answer.
  EXPECT_EQ(Exchange("PD1 " + b + "  p e\n"), "");
  EXPECT_EQ(Exchange("pd1 " + b + " p e\n"), "");
  EXPECT_EQ(out_->Parsed("protocoldiag bad line").size(), 2u);
}

TEST_F(DiagServerTest, LongStreamWithoutNewlineIsReadFailure) {
  // The sending side stays open, so no end of input can stop the server. After the 65536th byte
  // the size check fires before another read is tried.
  EXPECT_EQ(Exchange(std::string(kMaxLineBytes, 'a'), /*close_after_send=*/false), "");
  EXPECT_EQ(out_->Parsed("protocoldiag line read failed").size(), 1u);
}

TEST_F(DiagServerTest, OnlyFirstLineIsServed) {
  const std::string b = Beacon("run-2");
  EXPECT_EQ(Exchange("PD1 " + b + " p e1\nPD1 " + b + " p e2\n"), "PD1 OK true e1\n");
}

TEST_F(DiagServerTest, ProbeNameLengthLimit) {
  const std::string b = Beacon("run-3");
  EXPECT_EQ(Exchange("PD1 " + b + " " + std::string(256, 'p') + " e\n"), "PD1 OK true e\n");
  // The beacon is bad as well, yet the log line below has a reason and no error: the length was
  // refused before the beacon was verified. The 256-byte name above is the longest one accepted.
  EXPECT_EQ(Exchange("PD1 garbage " + std::string(257, 'p') + " e\n"), "PD1 OK false e\n");
  auto lines = out_->Parsed("protocoldiag unverified arrival");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["probeLen"], 257);
  EXPECT_EQ(lines[0]["reason"], "probe name too long");
  EXPECT_FALSE(lines[0].contains("error"));
}

TEST_F(DiagServerTest, ExpiredBeaconIsUnverified) {
  // Expires one second before the fixture's wall clock. The signature is good, so expiry is the
  // only ground for refusal.
  const std::string b = Beacon("run-4", "2024-12-31T23:59:59Z");
  EXPECT_EQ(Exchange("PD1 " + b + " p e\n"), "PD1 OK false e\n");
  auto lines = out_->Parsed("protocoldiag unverified arrival");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "protocoldiag: beacon expired");
  EXPECT_EQ(out_->Parsed("protocoldiag arrival").size(), 0u);
}

TEST_F(DiagServerTest, UnverifiedLinesAreRateLimited) {
  // Each call is answered false, but the eleventh finds the ten allowances spent and leaves no
  // line.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(srv_->record("overlay", "p", "bogus"));
  EXPECT_EQ(out_->Parsed("protocoldiag unverified arrival").size(), 10u);
  mono_.Advance(1s);
  EXPECT_FALSE(srv_->record("overlay", "p", "bogus"));
  EXPECT_EQ(out_->Parsed("protocoldiag unverified arrival").size(), 11u);
}

TEST_F(DiagServerTest, ArrivalDroppedByLimitStaysSeen) {
  for (int i = 0; i < 201; ++i) {
    EXPECT_TRUE(srv_->record("overlay", "p" + std::to_string(i), Beacon("run-5")));
  }
  EXPECT_EQ(out_->Parsed("protocoldiag arrival").size(), 200u);
  // A fresh window has 200 allowances again, so if p200 is still not logged, the cause is the seen
  // set and not the limiter. The new name p201 then shows that logging works.
  mono_.Advance(1s);
  // The 201st was entered in the set though unlogged; a repeat costs nothing.
  EXPECT_TRUE(srv_->record("overlay", "p200", Beacon("run-5")));
  EXPECT_EQ(out_->Parsed("protocoldiag arrival").size(), 200u);
  EXPECT_TRUE(srv_->record("overlay", "p201", Beacon("run-5")));
  EXPECT_EQ(out_->Parsed("protocoldiag arrival").size(), 201u);
}

TEST_F(DiagServerTest, SimultaneousRepeatsLogOnce) {
  const std::string b = Beacon("run-6");
  std::vector<std::thread> ts;
  // All eight threads build the same key. Each must get true, but only the one that adds the key
  // may log, which depends on lookup and insert sharing one lock.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_TRUE(srv_->record("tcp", "p", b)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(out_->Parsed("protocoldiag arrival").size(), 1u);
}

TEST(DiagServerNew, RequiresKeys) {
  // The keys are checked before the logger is looked at, so the null logger plays no part here.
  auto s = Server::NewServer(nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "protocoldiag: beacon keys are required");
}

}  // namespace
}  // namespace brenvix::protocoldiag
