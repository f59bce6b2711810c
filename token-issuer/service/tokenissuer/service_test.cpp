// The service host against real loopback connections with stub routes.
#include "token-issuer/service/tokenissuer/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "platform/core/blocking.h"
#include "token-issuer/api/models/error_code.h"
#include "token-issuer/servertools/answer.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"

namespace brenvix::service::tokenissuer {
namespace {

using namespace std::chrono_literals;
using servertools::testing::CaptureLog;
using servertools::testing::Client;
using servertools::testing::FreePort;
namespace models = brenvix::tokenissuer::api::models;
using Clock = std::chrono::steady_clock;

// Two named parameters, of which the service lower-cases only the first.
constexpr std::string_view kIssuePath =
    "/v1/teams/:team_name/workloads/:connection_name/issue_token";
// The third group has to start with 4, the version, and the fourth with 8, 9, a or b, the variant.
// Used with regex_match, so the whole header value has to fit.
const std::regex kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// What the slow handler saw of its context.
struct SlowProbe {
  // The fields are atomic because handlers write them on server threads while the test thread
  // reads them.
  std::atomic<bool> ended{false};
  std::atomic<long long> ended_after_ms{0};
  std::atomic<int> adaptive_runs{0};
};

// Each stub provokes one behaviour of the service's request chain, and the tests pick it by path.
// The probe is shared, so handlers and fixture both keep it alive.
void RegisterStubRoutes(http::RouterGroup& g, const ErrorHandler& on_error,
                        std::shared_ptr<SlowProbe> probe) {
  g.POST(kIssuePath, [](http::Exchange& ex) {
    auto body = ex.request().ReadBody();
    // Reading fails when the body is over the limit. The stub then answers with the matching error
    // code instead of a size.
    if (!body) {
      servertools::ErrCodeHandler(models::kRequestBodyTooLarge)(ex);
      return;
    }
    ex.JSON(200, "{\"team\":\"" + std::string(ex.Param("team_name")) + "\",\"conn\":\"" +
                     std::string(ex.Param("connection_name")) +
                     "\",\"size\":" + std::to_string(body->size()) + "}");
  });
  g.GET("/v1/items", [](http::Exchange& ex) { ex.Data(200, "text/plain", "items"); });
  // Reports in the body whether the request context carries a deadline, which shows that the
  // time-out step ran before this handler. The status is taken from the path, so one route serves
  // both success and failure cases.
  g.GET(
      "/v1/quick/:code",
      [](http::Exchange& ex) {
        const auto deadline = ex.context().Deadline();
        ex.Data(std::stoi(std::string(ex.Param("code"))), "text/plain",
                deadline ? "deadline" : "none");
      },
      http::RouteOptions{.non_blocking = true});
  g.GET("/v1/status/:code", [on_error](http::Exchange& ex) {
    int code = std::stoi(std::string(ex.Param("code")));
    // Code 0 stands in for a parameter that does not bind, and goes through the error handler the
    // service passed in.
    if (code == 0) {
      on_error(ex, Error("Invalid format for parameter code: bad"), 400);
      return;
    }
    ex.Data(code, "text/plain", "status body");
  });
  g.GET("/v1/panic", [](http::Exchange& ex) {
    // The header is set before the throw, so the failure strikes an answer that is already partly
    // prepared.
    ex.SetHeader("X-Before", "1");
    throw std::runtime_error("handler bug");
  });
  g.GET("/v1/errors", [](http::Exchange& ex) {
    // Sets a status and collects errors but writes no body; the error-writer step of the chain
    // turns the list into JSON.
    ex.SetStatus(400);
    ex.AddError(Error("first <bad>"));
    ex.AddError(Error("second"));
  });
  // Decides per request, like the issue-token route: "inline" answers on
  // the I/O thread; "pool" and "slow" ask for the worker pool, where "slow"
  // then outlives the time-out; "spin" takes its time on the I/O thread.
  g.GET(
      "/v1/adaptive/:mode",
      [probe](http::Exchange& ex) {
        // Counts runs, not requests: a request moved to the worker pool enters this handler twice
        // and adds 2.
        ++probe->adaptive_runs;
        const std::string mode(ex.Param("mode"));
        if (mode == "spin") {
          // 320 ms is just over the 300 ms request time-out its test sets. The loop keeps the
          // thread busy, and it comes before the blocking check so that this mode never moves to
          // the pool.
          auto until = Clock::now() + 320ms;
          while (Clock::now() < until) {
          }
          ex.Data(200, "text/plain", "late answer");
          return;
        }
        // Blocking is not allowed on the I/O thread. Modes other than "inline" ask for the pool
        // and return without an answer; the handler then runs again from its top with blocking
        // allowed and passes this branch.
        if (!BlockingAllowed()) {
          if (mode != "inline") {
            ex.RequestWorkerPool();
            return;
          }
          ex.Data(200, "text/plain", "inline");
          return;
        }
        // Waits until the context ends, or 5 s at most. The pool answers 201 and the inline road
        // 200, so the status tells which road was taken.
        if (mode == "slow") (void)ex.context().WaitFor(5s);
        ex.Data(mode == "slow" ? 200 : 201, "text/plain", mode == "slow" ? "late answer" : "pool");
      },
      http::RouteOptions{.non_blocking = true});
  g.GET("/v1/slow", [probe](http::Exchange& ex) {
    // Measures how long the context stayed alive. The wait returns early when the context ends,
    // and Done below tells that case from a full 5 s wait.
    auto start = Clock::now();
    (void)ex.context().WaitFor(5s);
    probe->ended_after_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    probe->ended = ex.context().Done();
    ex.Data(200, "text/plain", "late answer");
  });
}

// Runs one Service on its own thread for each test. Start brings it up and waits until it listens,
// the test talks to it over loopback, and TearDown ends it through the context.
class ServiceTest : public ::testing::Test {
 protected:
  void Start(servertools::ServerConfig cfg, std::vector<ServiceOption> extra = {}) {
    std::vector<ServiceOption> opts{
        WithCtxOption(ctx_), WithListenHost("127.0.0.1"), WithLogger(log_.Logger()),
        WithTokenIssuerHandler([probe = probe_](http::RouterGroup& g, const ErrorHandler& e) {
          RegisterStubRoutes(g, e, probe);
        })};
    // Appended after the defaults and applied in order, so an extra option that sets the same
    // field wins.
    for (auto& o : extra) opts.push_back(std::move(o));
    auto svc = NewService(cfg, std::move(opts));
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    runner_ = std::thread([this] { run_result_ = svc_->Run(); });
    // Run publishes the port before this signal, so Port() is valid from here on.
    ASSERT_TRUE(svc_->IsReady()->WaitFor(5s));
    port_ = svc_->Port();
  }
  void Start() { Start(Config()); }

  servertools::ServerConfig Config() {
    servertools::ServerConfig c = servertools::NewServerConfig(FreePort());
    // Without this, failed answers would be held back and slow every test that expects one. Tests
    // of the delay set their own value.
    c.MinFailureDuration = Duration::zero();
    return c;
  }

  // Gives null after recording a test failure when the connection cannot be made.
  std::unique_ptr<Client> Connect() {
    auto c = Client::Connect(port_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // The order matters: cancelling makes Run return, the join waits for that, and only then may the
  // Service go, since the runner uses it. The joinable check covers a test that has already
  // joined.
  void TearDown() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
    svc_.reset();
  }

  // Has to be declared before ctx_, whose initializer stores the cancel function here; members are
  // initialized in declaration order.
  CancelFunc cancel_;
  Context ctx_ = Context::Background().WithCancel(&cancel_);
  CaptureLog log_;
  std::shared_ptr<SlowProbe> probe_ = std::make_shared<SlowProbe>();
  std::unique_ptr<Service> svc_;
  std::thread runner_;
  // Empty until Run has returned. The runner writes it, so read it only after the join.
  std::optional<Status> run_result_;
  std::uint16_t port_ = 0;
};

TEST_F(ServiceTest, RequestIDIsEchoedOrGeneratedAndLogged) {
  Start();
  auto c = Connect();
  // The name is sent in upper case with an X- prefix and the value is no UUID, yet it comes back
  // unchanged under request-id.
  auto echoed = c->Do("GET", "/v1/items", {{"X-REQUEST-ID", "caller/id:42"}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->headers.Get("request-id"), "caller/id:42");

  auto fresh = c->Do("GET", "/v1/items");
  ASSERT_TRUE(fresh);
  std::string id(fresh->headers.Get("request-id"));
  EXPECT_TRUE(std::regex_match(id, kUUIDv4)) << id;

  // Log lines are matched by their whole message, so "request/response failed" is not counted
  // here.
  auto lines = log_.WaitFor("request/response", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text("request-id"), "caller/id:42");
  EXPECT_EQ(lines[1].Text("request-id"), id);
  EXPECT_EQ(lines[0].Text("component"), "service") << "the logger given is the service's";
}

TEST_F(ServiceTest, BodyOfExactlyTheLimitPassesAndOneByteMoreIs413) {
  Start();
  auto c = Connect();
  // 1 << 20 is 1,048,576 bytes, the body limit of the default config. The size in the first answer
  // proves that the whole body arrived.
  std::string body(1 << 20, 'x');
  auto ok = c->Do("POST", "/v1/teams/t/workloads/c/issue_token",
                  {{"Content-Type", "application/json"}}, body);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("\"size\":1048576"), std::string::npos) << ok->body;

  // Now 1,048,577 bytes, the smallest body over the limit.
  body.push_back('x');
  auto big = c->Do("POST", "/v1/teams/t/workloads/c/issue_token",
                   {{"Content-Type", "application/json"}}, body);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, R"({"code":1004,"error":"request body too large"})");
  EXPECT_EQ(big->headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(big->headers.Get("request-id").empty());
}

TEST_F(ServiceTest, TimeoutAnswers504WhileTheHandlerRunsOnUntilOneSecondLater) {
  auto cfg = Config();
  cfg.RequestTimeout = 300ms;
  Start(cfg);
  auto c = Connect();
  auto start = Clock::now();
  auto r = c->Do("GET", "/v1/slow", {{"x-request-id", "slow-1"}});
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, R"({"code":1005,"error":"timeout exceeded"})");
  EXPECT_EQ(r->headers.Get("request-id"), "slow-1");
  EXPECT_GE(took, 250ms);
  // The upper bound lies below the time at which the slow handler ends, so it shows that the
  // answer does not wait for the handler.
  EXPECT_LT(took, 1000ms);

  // The connection stays usable; the late answer never reaches it.
  auto next = c->Do("GET", "/v1/items");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "items");

  // Waiting for the log line also waits for the handler, whose probe values are read next.
  auto done = log_.WaitFor("request/response failed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(probe_->ended);
  // The context ends about one second after the 300 ms time-out, so roughly 1300 ms is expected.
  // The bounds leave room for timer slack and a busy machine.
  EXPECT_GE(probe_->ended_after_ms, 1200);
  EXPECT_LT(probe_->ended_after_ms, 2500);
  EXPECT_EQ(done[0].Int("status"), 504);
  // The late answer is dropped whole: the line holds what the client got.
  EXPECT_EQ(done[0].Text("resp"), R"({"code":1005,"error":"timeout exceeded"})");
  EXPECT_EQ(done[0].Text("request-id"), "slow-1");
  for (const auto& rec : log_.Records()) {
    for (const auto& a : rec.attrs) {
      // Attributes that hold no string give a null pointer here and are skipped.
      if (const auto* text = std::get_if<std::string>(&a.value.get())) {
        EXPECT_EQ(text->find("late answer"), std::string::npos) << rec.message;
      }
    }
  }
}

TEST_F(ServiceTest, FailedAnswersWaitForTheMinimumFailureDurationSuccessesDoNot) {
  auto cfg = Config();
  cfg.MinFailureDuration = 400ms;
  Start(cfg);
  auto c = Connect();
  auto start = Clock::now();
  auto missing = c->Do("GET", "/nowhere");
  auto took_404 = Clock::now() - start;
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Ten milliseconds under the configured 400, to allow for timer rounding.
  EXPECT_GE(took_404, 390ms);
  EXPECT_LT(took_404, 1500ms);

  start = Clock::now();
  // 399 is the highest status that does not count as a failure, so its answer has to come without
  // the 400 ms wait.
  auto fine = c->Do("GET", "/v1/status/399");
  EXPECT_EQ(fine->status, 399);
  EXPECT_LT(Clock::now() - start, 300ms);
}

TEST_F(ServiceTest, MinimumFailureWaitEndsWhenTheClientGoesAway) {
  auto cfg = Config();
  // Far longer than the 3 s bound below, so a quick end cannot come from the wait simply running
  // out.
  cfg.MinFailureDuration = 20s;
  Start(cfg);
  auto c = Connect();
  // Sent raw without reading an answer, because Do would wait for the one being held back.
  ASSERT_TRUE(c->Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(300ms);  // the answer is held by now
  c->Reset();
  // Logged once the answer is dropped, with why.
  auto lines = log_.WaitFor("request/response failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Int("status"), 404);
  EXPECT_NE(lines[0].Text("error").value_or(""), "");
  // A graceful shutdown waits for active requests: it ends at once only if
  // the held answer was dropped with its client.
  auto start = Clock::now();
  cancel_();
  // Joined here so that the shutdown can be timed and run_result_ read. TearDown then finds
  // nothing left to join.
  runner_.join();
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_TRUE(run_result_);
  // Ending through the context counts as success, not as an error.
  EXPECT_TRUE(*run_result_) << run_result_->error().Message();
}

TEST_F(ServiceTest, AccessLogLines) {
  Start();
  auto c = Connect();
  // The first entry of the forwarded list is logged as the client address. The later requests lack
  // the header and fall back to the peer address, 127.0.0.1.
  ASSERT_TRUE(c->Do("GET", "/v1/items?a=1&b=%20", {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}}));
  ASSERT_TRUE(c->Do("GET", "/v1/status/399"));
  ASSERT_TRUE(c->Do("GET", "/v1/status/400"));
  auto ok = log_.WaitFor("request/response", 2);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].level, logging::Level::kInfo);
  EXPECT_EQ(ok[0].Int("status"), 200);
  EXPECT_EQ(ok[0].Text("method"), "GET");
  EXPECT_EQ(ok[0].Text("path"), "/v1/items");  // the query stays out of the log
  EXPECT_EQ(ok[0].Text("ip"), "10.1.2.3");
  EXPECT_TRUE(ok[0].Has("latency"));
  EXPECT_FALSE(ok[0].Has("resp"));
  EXPECT_EQ(ok[1].Int("status"), 399);
  EXPECT_EQ(ok[1].Text("ip"), "127.0.0.1");
  // 399 and 400 sit on either side of the failure border: from 400 on the message changes, the
  // level is error and the answer body is logged as well.
  auto failed = log_.WaitFor("request/response failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::kError);
  EXPECT_EQ(failed[0].Int("status"), 400);
  EXPECT_EQ(failed[0].Text("resp"), "status body");
}

TEST_F(ServiceTest, NoRouteAndWrongMethodAnswer404With1001) {
  Start();
  auto c = Connect();
  // An unknown path, a GET on a route that takes POST and a DELETE on one that takes GET all get
  // the same 404; a wrong method is not answered with 405.
  for (auto [method, path] :
       {std::pair{"GET", "/nope"}, std::pair{"GET", "/v1/teams/t/workloads/c/issue_token"},
        std::pair{"DELETE", "/v1/items"}}) {
    auto r = c->Do(method, path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << method << " " << path;
    EXPECT_EQ(r->body, R"({"code":1001,"error":"no matching operation was found"})");
    EXPECT_EQ(r->headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(r->headers.Get("request-id").empty());
  }
  EXPECT_EQ(log_.WaitFor("request/response failed", 3).size(), 3u);
}

TEST_F(ServiceTest, TrailingSlashRedirectsSkipTheChain) {
  Start();
  auto c = Connect();
  auto get = c->Do("GET", "/v1/items/?q=1");
  ASSERT_TRUE(get);
  // GET is redirected with 301 and keeps its query. POST gets 307 below, which obliges the client
  // to repeat the method and body. The missing request-id shows that the chain did not run.
  EXPECT_EQ(get->status, 301);
  EXPECT_EQ(get->headers.Get("Location"), "/v1/items?q=1");
  EXPECT_TRUE(get->headers.Get("request-id").empty());
  auto post = c->Do("POST", "/v1/teams/t/workloads/c/issue_token/", {}, "{}");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 307);
  EXPECT_EQ(post->headers.Get("Location"), "/v1/teams/t/workloads/c/issue_token");
  // A missing log line cannot be waited for, so a late one gets a short time to appear.
  std::this_thread::sleep_for(50ms);
  for (const auto& rec : log_.Records())
    EXPECT_FALSE(rec.message.starts_with("request/")) << rec.message;
}

TEST_F(ServiceTest, TeamNameIsLowerCasedAndEscapedSlashesStayInOneParameter) {
  Start();
  auto c = Connect();
  auto r = c->Do("POST", "/v1/teams/Team_A/workloads/Conn_B/issue_token", {}, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"team":"team_a","conn":"Conn_B","size":2})");
  // The path is split before it is decoded: A%2Fb stays one segment, becomes A/b and is then
  // lower-cased to a/b. The connection name is decoded but keeps its case.
  auto escaped = c->Do("POST", "/v1/teams/A%2Fb/workloads/c%20d/issue_token", {}, "{}");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->body, R"({"team":"a/b","conn":"c d","size":2})");
}

// Takes three failure roads in turn on one connection: a thrown exception, collected errors and a
// binding error. The last request shows that the connection and the server still work.
TEST_F(ServiceTest, HandlerFailuresNeverEndTheProcess) {
  Start();
  auto c = Connect();
  auto panic = c->Do("GET", "/v1/panic");
  ASSERT_TRUE(panic);
  EXPECT_EQ(panic->status, 500);
  // The exception's text does not reach the client.
  EXPECT_TRUE(panic->body.empty());
  EXPECT_FALSE(panic->headers.Get("request-id").empty());

  auto errors = c->Do("GET", "/v1/errors");
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->status, 400);
  EXPECT_EQ(errors->body, R"([{"error":"first \u003cbad\u003e"},{"error":"second"}])");

  auto bind = c->Do("GET", "/v1/status/0");
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->status, 400);
  EXPECT_EQ(bind->body, R"({"code":1000,"error":"Invalid format for parameter code: bad"})");

  auto after = c->Do("GET", "/v1/items");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServiceTest, DERPPathsBypassTheChain) {
  // Atomic because the relay handler runs on the worker pool.
  std::atomic<int> derp_calls{0};
  auto derp = [&derp_calls](http::Exchange& ex) {
    ++derp_calls;
    ex.Data(ex.request().path == "/generate_204" ? 204 : 200, "text/plain",
            ex.request().path == "/generate_204" ? "" : "relay");
  };
  auto is_derp = [](std::string_view p) {
    return p == "/derp" || p.starts_with("/derp/") || p == "/generate_204";
  };
  bool tls_hook_called = false;
  Start(Config(), {WithDERPHandler(derp, is_derp,
                                   [&](servertools::TLSSettings&) { tls_hook_called = true; })});
  auto c = Connect();
  for (const char* p : {"/derp", "/derp/probe", "/generate_204"}) {
    auto r = c->Do("GET", p);
    ASSERT_TRUE(r);
    EXPECT_LT(r->status, 300) << p;
    EXPECT_TRUE(r->headers.Get("request-id").empty()) << p;
  }
  EXPECT_EQ(derp_calls, 3);
  // Shares the first five characters with a relay path but is neither "/derp" itself nor below
  // "/derp/", so it goes through the router and its chain.
  auto other = c->Do("GET", "/derpx");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_FALSE(other->headers.Get("request-id").empty());
  // Only /derpx is logged. The three relay requests leave no line under either message.
  EXPECT_EQ(log_.WaitFor("request/response failed").size(), 1u);
  EXPECT_EQ(log_.WithMessage("request/response").size(), 0u);
  EXPECT_FALSE(tls_hook_called) << "TLS is off";
}

TEST_F(ServiceTest, NonBlockingRoutesGetTheSameChainOnTheIOThread) {
  auto cfg = Config();
  cfg.MinFailureDuration = 300ms;
  Start(cfg);
  auto c = Connect();
  auto ok = c->Do("GET", "/v1/quick/200", {{"x-request-id", "q-1"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "deadline") << "the time-out step's deadline is set";
  EXPECT_EQ(ok->headers.Get("request-id"), "q-1");
  auto start = Clock::now();
  auto failed = c->Do("GET", "/v1/quick/418");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 418);
  // The minimum failure wait holds on the I/O thread too: at least 290 of the configured 300 ms.
  EXPECT_GE(Clock::now() - start, 290ms);
  auto lines = log_.WaitFor("request/response failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("resp"), "deadline");
}

// A route that decides per request: inline when it can, else once more on
// the worker pool, with one access-log line and one answer either way, and
// the same time-out answer on both roads.
TEST_F(ServiceTest, AdaptiveRoutesRunInlineOrAgainOnTheWorkerPool) {
  auto cfg = Config();
  cfg.RequestTimeout = 300ms;
  Start(cfg);
  auto c = Connect();
  auto inl = c->Do("GET", "/v1/adaptive/inline", {{"x-request-id", "a-1"}});
  ASSERT_TRUE(inl);
  EXPECT_EQ(inl->status, 200);
  EXPECT_EQ(inl->body, "inline");
  EXPECT_EQ(probe_->adaptive_runs, 1);

  auto pool = c->Do("GET", "/v1/adaptive/pool", {{"x-request-id", "a-2"}});
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->status, 201);
  EXPECT_EQ(pool->body, "pool");
  EXPECT_EQ(pool->headers.Get("request-id"), "a-2");
  // One run for the inline request plus two for this one: the try on the I/O thread and the repeat
  // on the pool.
  EXPECT_EQ(probe_->adaptive_runs, 3);
  auto lines = log_.WaitFor("request/response", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text("request-id"), "a-1");
  EXPECT_EQ(lines[1].Text("request-id"), "a-2");
  EXPECT_EQ(lines[1].Int("status"), 201);

  // "slow" is overtaken by the time-out while it waits on the pool. "spin" overruns on the I/O
  // thread and returns normally, but its 200 must still give way to the time-out answer.
  for (const char* mode : {"slow", "spin"}) {
    auto start = Clock::now();
    auto late = c->Do("GET", std::string("/v1/adaptive/") + mode);
    ASSERT_TRUE(late) << mode;
    EXPECT_EQ(late->status, 504) << mode;
    EXPECT_EQ(late->body, R"({"code":1005,"error":"timeout exceeded"})") << mode;
    EXPECT_LT(Clock::now() - start, 1000ms) << mode;
  }
  auto failed = log_.WaitFor("request/response failed", 2);
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& line : failed) {
    EXPECT_EQ(line.Int("status"), 504);
    EXPECT_EQ(line.Text("resp"), R"({"code":1005,"error":"timeout exceeded"})");
  }
  // Still the two lines from before: the late answers add no success line.
  EXPECT_EQ(log_.WithMessage("request/response").size(), 2u);
}

TEST(ServiceStart, ConfigAndListenFailures) {
  // Port 0 fails validation, so no Service is created and the reason is wrapped.
  auto bad = NewService(servertools::NewServerConfig(0), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "cannot create a service: ServerConfig validation error: invalid port: 0`");

  // Take the port with a plain listener.
  auto blocker_port = FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(blocker_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding and listening here makes the service's own bind to the same address and port fail.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  CaptureLog log;
  auto svc = NewService(servertools::NewServerConfig(blocker_port),
                        {WithListenHost("127.0.0.1"), WithLogger(log.Logger())});
  ASSERT_TRUE(svc);
  // Can run on the test thread because a failed listen returns at once instead of serving.
  Status st = (*svc)->Run();
  ::close(fd);
  ASSERT_FALSE(st);
  std::string port = std::to_string(blocker_port);
  // Run puts the configured address, which has no host, in front; the rest is the server's own
  // error with the address actually tried.
  EXPECT_EQ(st.error().Message(), "failed to listen on :" + port + ": listen tcp 127.0.0.1:" +
                                      port + ": bind: address already in use");
  EXPECT_FALSE((*svc)->IsReady()->Fired());
  auto lines = log.WithMessage("Service.Run: failed to listen");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("addr"), ":" + port);
}

}  // namespace
}  // namespace brenvix::service::tokenissuer
