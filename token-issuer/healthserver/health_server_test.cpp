/*
 * Exercises the readiness server over real loopback connections. The fixture runs Serve on a
 * thread of its own and steers it with a one-shot for the main listener, a context for the main
 * server and a context for the run itself. Most requests share one kept client connection, and a
 * captured log shows which of them leave a line. Limits must be set before Start, which hands them
 * to the server before Serve runs.
 */
#include "token-issuer/healthserver/health_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"

namespace brenvix::healthserver {
namespace {

using namespace std::chrono_literals;
using servertools::OneShot;
using servertools::testing::CaptureLog;
using servertools::testing::Client;
using servertools::testing::FreePort;

class HealthServerTest : public ::testing::Test {
 protected:
  void Start(bool skip_logging) {
    hs_ = NewHealthServer(main_ready_);
    hs_->WithCtx(run_ctx_)
        .WithServerCtx(server_ctx_)
        .WithSkipHealthChecksLogging(skip_logging)
        .WithListenHost("127.0.0.1")
        .WithLogger(log_.Logger());
    if (limits_) {
      hs_->WithListenerLimits(limits_->read, limits_->header, limits_->first_byte, limits_->max);
    }
    port_ = FreePort();
    // The runner thread writes result_, so a test may read it only after joining the thread.
    runner_ = std::thread([this] { result_ = hs_->Serve(port_); });
    // Connecting before the listener is open would be refused, so wait for it first.
    ASSERT_TRUE(hs_->ReadyCh().WaitFor(5s));
    // The first connection made to the server, and so the longest idle one in the cap test.
    auto c = Client::Connect(port_);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // Ending the run context is what makes Serve return; joining before it would block for ever.
    stop_run_();
    // Not joinable when a test has joined the thread itself or never called Start.
    if (runner_.joinable()) runner_.join();
  }
  // Gives 0, which equals no expected status, when the exchange itself fails.
  int StatusOf(std::string_view method, std::string_view path) {
    auto r = client_->Do(method, path);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return 0;
    // Only the probe answers must be empty; a 404 carries a JSON error body.
    if (r->status == 200 || r->status == 503) {
      EXPECT_TRUE(r->body.empty());
    }
    return r->status;
  }

  std::shared_ptr<OneShot> main_ready_ = std::make_shared<OneShot>();
  // Declared before the contexts: members are initialised in this order, and the contexts'
  // initialisers store the cancel functions here.
  CancelFunc stop_run_, stop_server_;
  Context run_ctx_ = Context::Background().WithCancel(&stop_run_);
  Context server_ctx_ = Context::Background().WithCancel(&stop_server_);
  CaptureLog log_;
  std::unique_ptr<HealthServer> hs_;
  std::unique_ptr<Client> client_;
  std::thread runner_;
  std::optional<Status> result_;
  std::uint16_t port_ = 0;
  struct Limits {
    Duration read, header, first_byte;
    std::size_t max;
  };
  // Left empty, the server keeps its default limits.
  std::optional<Limits> limits_;
};

TEST_F(HealthServerTest, ProbesAnswer503UntilTheMainListenerIsOpenThen200) {
  Start(true);
  EXPECT_EQ(StatusOf("GET", "/ready"), 503);
  EXPECT_EQ(StatusOf("GET", "/alive"), 503);
  main_ready_->Fire();
  EXPECT_EQ(StatusOf("GET", "/ready"), 200);
  EXPECT_EQ(StatusOf("GET", "/alive"), 200);
  // Only GET reaches a probe; other methods on the same paths answer like an unknown path.
  EXPECT_EQ(StatusOf("HEAD", "/ready"), 404);
  EXPECT_EQ(StatusOf("POST", "/alive"), 404);
  // Readiness needs both signals: the one-shot has fired, yet the ended server context brings back
  // 503. The run context is still live, so the listener goes on answering.
  stop_server_();
  EXPECT_EQ(StatusOf("GET", "/ready"), 503);
  EXPECT_EQ(StatusOf("GET", "/alive"), 503);
}

TEST_F(HealthServerTest, SkippedProbesAreNotLoggedOtherRequestsAre) {
  Start(true);
  main_ready_->Fire();
  StatusOf("GET", "/ready");
  StatusOf("GET", "/alive");
  StatusOf("GET", "/ready?verbose=1");
  auto r = client_->Do("GET", "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"code":1001,"error":"no matching operation was found"})");

  // Three probes were answered 200 but one line is expected, so the two without a query were
  // skipped.
  auto ok = log_.WaitFor("request/response");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].Text("path"), "/ready");  // a probe with a query is logged, without it
  EXPECT_EQ(ok[0].Text("request-id"), "");
  EXPECT_FALSE(ok[0].Has("component"));
  auto failed = log_.WaitFor("request/response failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Int("status"), 404);
  EXPECT_EQ(failed[0].Text("resp"), r->body);
  EXPECT_FALSE(r->headers.Has("request-id"));
}

TEST_F(HealthServerTest, UnskippedProbeOf503IsAnErrorLineWithEmptyBody) {
  Start(false);
  EXPECT_EQ(StatusOf("GET", "/ready"), 503);
  auto failed = log_.WaitFor("request/response failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Int("status"), 503);
  EXPECT_EQ(failed[0].Text("resp"), "");
}

TEST_F(HealthServerTest, EndsCleanlyWhenItsRunContextEnds) {
  Start(true);
  EXPECT_EQ(log_.WithMessage("Listening and serving readiness on HTTP at :" + std::to_string(port_))
                .size(),
            1u);
  stop_run_();
  runner_.join();
  // The optional tells that Serve returned at all; the Status inside it tells that it returned
  // without an error.
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
  EXPECT_EQ(log_.WithMessage("server was gracefully shut down").size(), 0u)
      << "shutdown lines go to the process logger";
}

// Idle and unfinished connections are closed by the listener's time-outs,
// a connection that sends nothing soonest: none of them can hold the
// descriptors of the process.
TEST_F(HealthServerTest, IdleAndSlowConnectionsAreClosedByTheTimeOuts) {
  // Three connections stay well under the cap of 8, and the read time-out of 2 s is longer than
  // each 1 s wait, so the two shorter time-outs are what is measured.
  limits_ = Limits{2s, 300ms, 150ms, 8};
  Start(true);
  main_ready_->Fire();
  auto silent = Client::Connect(port_);
  auto slow = Client::Connect(port_);
  ASSERT_TRUE(silent && slow);
  // The blank line that ends a request head is held back, so the server keeps waiting for the
  // rest.
  ASSERT_TRUE((*slow)->Send("GET /ready HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(StatusOf("GET", "/ready"), 200);
  EXPECT_TRUE((*silent)->WaitClosed(1s)) << "nothing sent: closed at the first-byte time-out";
  EXPECT_TRUE((*slow)->WaitClosed(1s)) << "an unfinished head ends at the header time-out";
  EXPECT_TRUE(client_->WaitClosed(1s)) << "idle after its answer: the first-byte time-out too";
}

// At the cap, the connection that has waited longest for a request makes
// room for a new one, and then one still sending its head; one whose
// request is being answered never does. Idle clients cannot keep a probe
// out.
TEST_F(HealthServerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  // The 10 s time-outs outlast the waits below, so a closed connection points to the cap of 3.
  limits_ = Limits{10s, 10s, 10s, 3};
  Start(true);  // the first connection, idle from now
  main_ready_->Fire();
  auto idle = Client::Connect(port_);
  ASSERT_TRUE(idle);
  auto slow = Client::Connect(port_);
  ASSERT_TRUE(slow);
  // Client, idle and slow now fill the cap, and slow counts as sending its head rather than as
  // idle.
  ASSERT_TRUE((*slow)->Send("GET /ready HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(50ms);  // all three in before the next
  auto probe = Client::Connect(port_);
  ASSERT_TRUE(probe);
  auto r = (*probe)->Do("GET", "/ready");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200) << "a probe at the cap is answered";
  EXPECT_TRUE(client_->WaitClosed(1s)) << "the longest idle made room";
  EXPECT_FALSE((*idle)->WaitClosed(100ms));
  // Idle, slow and probe hold the three places now; idle has waited longer than probe, which was
  // answered a moment ago.
  auto second = Client::Connect(port_);
  ASSERT_TRUE(second);
  r = (*second)->Do("GET", "/alive");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE((*idle)->WaitClosed(1s)) << "then the next longest idle";
  EXPECT_FALSE((*slow)->WaitClosed(100ms)) << "idle ones go before a head being sent";
  // Completes the head begun before both evictions, which shows that the connection kept its
  // partial request.
  ASSERT_TRUE((*slow)->Send("\r\n"));
  r = (*slow)->Read();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200) << "a head sent slowly is still answered";
}

TEST(HealthServerListen, TakenPortFails) {
  std::uint16_t port = FreePort();
  // A plain listening socket takes the port first, so the server's own bind must fail.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  CaptureLog log;
  auto hs = NewHealthServer(std::make_shared<OneShot>());
  hs->WithListenHost("127.0.0.1").WithLogger(log.Logger());
  // Called on the test's own thread, since a failed listen returns at once instead of serving.
  Status st = hs->Serve(port);
  ::close(fd);
  ASSERT_FALSE(st);
  std::string p = std::to_string(port);
  EXPECT_EQ(st.error().Message(), "failed to listen on :" + p + ": listen tcp 127.0.0.1:" + p +
                                      ": bind: address already in use");
  // A waiter on ReadyCh must not be told of a listener that was never opened.
  EXPECT_FALSE(hs->ReadyCh().Fired());
  auto lines = log.WithMessage("HealthServer.Serve: failed to listen");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("addr"), ":" + p);
}

}  // namespace
}  // namespace brenvix::healthserver
