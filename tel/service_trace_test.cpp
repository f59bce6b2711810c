// The request chain and the SDK's call path against a fake agent: the
// request's server span, the client span of an outbound product call made
// while serving it, and the "dd" group of the log lines in between.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/xrm/test_support.h"
#include "platform/logging/json_handler.h"
#include "tel/provider.h"
#include "tel/telemetry_logger.h"
#include "tel/testing/fake_agent.h"
#include "token-issuer/servertools/span_access.h"
#include "token-issuer/servertools/testing/http_client.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace brenvix::tel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using servertools::testing::FreePort;

// Collects the process's log lines in memory. The service's threads write while the test reads, so
// both sides take mu_; the members are mutable because Write is const.
class LineCapture : public logging::Output {
 public:
  Status Write(std::string_view line) const override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<json> Messages(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const std::string& l : lines_) {
      json j = json::parse(l);
      // On a line without "M" the lookup yields null, which equals no message, so the line is
      // passed over.
      if (j["M"] == message) out.push_back(j);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

// Runs the real service on its own thread between a fake agent and a fake product. A test picks a
// provider, calls Start, sends requests with Get, then inspects the agent's spans and the captured
// log lines.
class ServiceTraceTest : public ::testing::Test {
 protected:
  // The capturing logger has to be in place before a test adds telemetry, because that wraps
  // whichever handler is current.
  void SetUp() override {
    saved_logger_ = logging::GetLogger();
    out_ = std::make_shared<LineCapture>();
    logging::SetLogger(logging::NewJSONLoggerWithOptions(
        {.debug = true, .output = out_}, {logging::Attr{"service", "token-issuer"}}));
  }

  // The order matters: cancelling the context lets Run return, the join ensures nothing still uses
  // svc_ when it is destroyed, and only then is the tracer shut down. The global tracer must be
  // the no-op one again, so that no test leaks its tracer into the next.
  void TearDown() override {
    cancel_();
    // A test that failed before Start has no thread to join.
    if (runner_.joinable()) runner_.join();
    svc_.reset();
    // Set only when a Datadog test returned early; the normal path has already shut down and
    // cleared it.
    if (shutdown_) (void)shutdown_(Context::Background());
    logging::SetLogger(saved_logger_);
    EXPECT_EQ(GlobalTracer(), NewNoopTracer());
  }

  // The service with one route that logs and calls the product.
  void Start(const Provider& provider) {
    auto registrar = [this](http::RouterGroup& g, const service::tokenissuer::ErrorHandler&) {
      g.GET("/v1/teams/:team/probe", [this](http::Exchange& ex) {
        // Logs with the request's context, through which the handlers find the request's id and
        // its active span.
        logging::GetLogger().InfoContext(ex.context(), "inside the request");
        xrm::CallParams p{.span_name = "teamsapi.getVaultJWKS",
                          .path = "/v1/teams/a/vault/jwks.json",
                          .method = "GET"};
        // Passing the same context is what makes the SDK's span a child of the server span.
        xrm::CallResult r = sdk_->CallAPI(ex.context(), p);
        ex.Data(r.ok() ? 200 : 502, "text/plain", "done");
      });
      g.GET("/v1/fail", [](http::Exchange& ex) { ex.Data(503, "text/plain", "down"); });
    };
    servertools::ServerConfig cfg = servertools::NewServerConfig(FreePort());
    cfg.MinFailureDuration = Duration::zero();
    auto svc = service::tokenissuer::NewService(
        cfg, {service::tokenissuer::WithCtxOption(ctx_),
              service::tokenissuer::WithListenHost("127.0.0.1"),
              service::tokenissuer::WithTelemetry(
                  {provider.RouterMiddleware(), servertools::NewSpanAccess(provider.Tracer())}),
              service::tokenissuer::WithTokenIssuerHandler(registrar)});
    ASSERT_TRUE(svc) << svc.error().Message();
    svc_ = std::move(*svc);
    // Run occupies its thread until ctx_ is cancelled; the readiness wait below keeps Get from
    // connecting too early.
    runner_ = std::thread([this] { (void)svc_->Run(); });
    ASSERT_TRUE(svc_->IsReady()->WaitFor(5s));
  }

  servertools::testing::Response Get(
      std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Each call opens its own connection. A failed exchange is reported and gives a default
    // response, so callers can still read a status.
    auto c = servertools::testing::Client::Connect(svc_->Port());
    EXPECT_TRUE(c);
    auto r = (*c)->Do("GET", target, std::move(headers));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : servertools::testing::Response{};
  }

  // Members are destroyed in reverse order, so the agent and the product outlive the client and
  // service that talk to them.
  testing::FakeAgent agent_;
  xrm::testing::FakeServer product_{[](const xrm::testing::RecordedRequest&) {
    return xrm::testing::JsonAnswer(200, R"({"keys":[]})");
  }};
  std::shared_ptr<xrm::APIClient> sdk_ =
      xrm::testing::ClientFor(product_, {xrm::WithNoAuthorization(), xrm::WithTelemetry(true)});
  std::shared_ptr<LineCapture> out_;
  logging::Logger saved_logger_{nullptr};
  CancelFunc cancel_;
  // Declared after cancel_, since this initialiser writes into it. The other way round, cancel_'s
  // own initialisation would wipe the stored function.
  Context ctx_ = Context::Background().WithCancel(&cancel_);
  std::unique_ptr<service::tokenissuer::Service> svc_;
  std::thread runner_;
  ShutdownFunc shutdown_;
};

// Returns the first match, or null. The pointer leads into `spans` and holds only while that
// vector is unchanged.
const json* FindSpan(const std::vector<json>& spans, std::string_view name) {
  for (const json& s : spans) {
    if (s["name"] == name) return &s;
  }
  return nullptr;
}

TEST_F(ServiceTraceTest, RequestAndOutboundSpansReachTheAgent) {
  // A sample rate of 1 keeps every trace, which the exact span count below depends on.
  DatadogConfig cfg{.Service = "token-issuer",
                    .Env = "staging",
                    .Version = "4.5.6",
                    .AgentHost = "127.0.0.1",
                    .AgentPort = agent_.trace_port(),
                    .DogstatsdAddr = agent_.StatsdAddr(),
                    .TraceSampleRate = 1};
  auto provider = NewProvider("datadog", std::any(cfg));
  ASSERT_TRUE(provider) << provider.error().Message();
  // Held by the fixture so that TearDown still shuts the tracer down if an assertion returns
  // early.
  shutdown_ = (*provider)->ShutdownFunc();
  // Taken before the wrap, to show that an existing logger does not gain the "dd" group.
  logging::Logger before = logging::GetLogger();
  AddTelemetryToDefaultLogger(**provider);
  Start(**provider);

  // The query string must not reach the span: http.url is checked below without it.
  auto r = Get("/v1/teams/a/probe?secret=x", {{"x-request-id", "req-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Get("/v1/fail").status, 503);
  // A caller's Datadog headers continue the caller's trace.
  Get("/v1/fail", {{"x-datadog-trace-id", "777"}, {"x-datadog-parent-id", "888"}});
  before.Info("from an older logger");
  logging::GetLogger().Info("outside any request");

  // The spans are read straight afterwards with no wait, so shutdown must have delivered them.
  // Clearing shutdown_ keeps TearDown from running it twice.
  ASSERT_TRUE(shutdown_(Context::Background()));
  shutdown_ = nullptr;
  std::vector<json> spans = agent_.Spans();
  // Two server and client spans from the probe, plus one server span for each of the two failing
  // requests.
  ASSERT_EQ(spans.size(), 4u);

  // The failing requests pass through the same middleware, so the first match has to be the
  // probe's; the resource check below confirms it.
  const json* server = FindSpan(spans, "http_server.request");
  const json* client = FindSpan(spans, "teamsapi.getVaultJWKS");
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  for (const json* s : {server, client}) {
    EXPECT_EQ((*s)["service"], "token-issuer");
    EXPECT_EQ((*s)["meta"]["env"], "staging");
    EXPECT_EQ((*s)["meta"]["version"], "4.5.6");
  }
  // The resource is the route's pattern, not the actual path, so requests for different teams
  // group together.
  EXPECT_EQ((*server)["resource"], "GET /v1/teams/:team/probe");
  EXPECT_EQ((*server)["type"], "web");
  EXPECT_EQ((*server)["meta"]["request-id"], "req-1");
  EXPECT_EQ((*server)["meta"]["http.status_code"], "200");
  EXPECT_EQ((*server)["meta"]["http.url"], "/v1/teams/a/probe");
  EXPECT_EQ((*server)["meta"]["span.kind"], "server");
  EXPECT_EQ((*server)["error"], 0);
  // No caller headers were sent with the probe, so its server span is a root.
  EXPECT_EQ((*server)["parent_id"], 0u);
  EXPECT_EQ((*client)["trace_id"], (*server)["trace_id"]);
  EXPECT_EQ((*client)["parent_id"], (*server)["span_id"]);

  int failures = 0;
  for (const json& s : spans) {
    if (s["resource"] != "GET /v1/fail") continue;
    ++failures;
    EXPECT_EQ(s["error"], 1);
    EXPECT_EQ(s["meta"]["http.status_code"], "503");
    // Neither failing request sent an id, so the service must have supplied one.
    EXPECT_TRUE(s["meta"].contains("request-id"));
    if (s["trace_id"] == 777u) {
      EXPECT_EQ(s["parent_id"], 888u);
    }
  }
  EXPECT_EQ(failures, 2);
  // Exactly one span joins the caller's trace; the other failing request must have a trace of its
  // own.
  EXPECT_EQ(std::count_if(spans.begin(), spans.end(),
                          [](const json& s) { return s["trace_id"] == 777u; }),
            1);

  // The line logged while serving names the server span.
  auto inside = out_->Messages("inside the request");
  ASSERT_EQ(inside.size(), 1u);
  const json& dd = inside[0]["dd"];
  EXPECT_EQ(dd["span_id"], (*server)["span_id"]);
  // The log carries the 128-bit trace id in hex: the upper half comes from the span's _dd.p.tid
  // tag, the lower from trace_id padded to 16 digits, so a trace_id of 255 ends in
  // 00000000000000ff.
  EXPECT_EQ(dd["trace_id"], (*server)["meta"]["_dd.p.tid"].get<std::string>() +
                                fmt::format("{:016x}", (*server)["trace_id"].get<std::uint64_t>()));
  EXPECT_EQ(dd["service"], "token-issuer");
  EXPECT_EQ(dd["env"], "staging");
  EXPECT_EQ(dd["version"], "4.5.6");
  EXPECT_EQ(inside[0]["request-id"], "req-1");

  auto outside = out_->Messages("outside any request");
  ASSERT_EQ(outside.size(), 1u);
  // Compared as a whole, so a trace or span id on a line outside any request would fail.
  EXPECT_EQ(outside[0]["dd"],
            (json{{"env", "staging"}, {"service", "token-issuer"}, {"version", "4.5.6"}}));
  auto older = out_->Messages("from an older logger");
  ASSERT_EQ(older.size(), 1u);
  EXPECT_FALSE(older[0].contains("dd"));
}

TEST_F(ServiceTraceTest, NoopProviderLeavesNoTrace) {
  auto provider = NewProvider("noop", std::any());
  ASSERT_TRUE(provider);
  Start(**provider);
  auto r = Get("/v1/teams/a/probe", {{"x-request-id", "req-2"}});
  EXPECT_EQ(r.status, 200);
  // Request ids do not depend on tracing: the id is still echoed and logged under the no-op
  // provider.
  EXPECT_EQ(r.headers.Get("request-id"), "req-2");
  EXPECT_EQ(product_.RequestCount(), 1u);
  auto inside = out_->Messages("inside the request");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_FALSE(inside[0].contains("dd"));
  EXPECT_EQ(inside[0]["request-id"], "req-2");
  // Gives stray traffic time to arrive before its absence is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(agent_.TracePaths().empty());
  // Asking for zero lines with no timeout returns at once with whatever has arrived.
  EXPECT_TRUE(agent_.StatsdLines(0, 0ms).empty());
}

}  // namespace
}  // namespace brenvix::tel
