/*
 * Runs the telemetry provider against a fake agent and compares the spans, headers and metric
 * lines that arrive with exact expected values. Most Datadog cases go through a fixture that
 * builds the provider on a fake clock and shuts it down again, because the tracer is process-wide
 * and one left installed would leak into the next test. Shutting down is also how the tests get
 * their spans, as it sends whatever is still buffered. The remaining tests cover the no-op
 * provider, the logging of failed shutdowns, the parsing of remote parents, the exporter's limit
 * and the statistics client.
 */
#include "tel/provider.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/core/testing/eventually.h"
#include "platform/httpclient/testing/fake_server.h"
#include "platform/logging/json_handler.h"
#include "tel/dd_tracer.h"
#include "tel/runtime_metrics.h"
#include "tel/statsd.h"
#include "tel/testing/fake_agent.h"
#include "tel/trace_exporter.h"

namespace brenvix::tel {
namespace {

using nlohmann::json;
using testing::FakeAgent;

DatadogConfig ConfigFor(const FakeAgent& agent) {
  DatadogConfig c;
  c.Service = "token-issuer";
  c.Env = "prod";
  c.Version = "1.2.3";
  c.AgentHost = "127.0.0.1";
  c.AgentPort = agent.trace_port();
  c.DogstatsdAddr = agent.StatsdAddr();
  c.MetricsNamespace = "ti.";
  c.TraceSampleRate = 1.0;
  // The empty entry is there on purpose: the expected metric lines end their global tags with
  // team:core, so an empty tag must be left out.
  c.EnvTags = {"team:core", ""};
  return c;
}

// A Datadog provider against a fake agent, its runtime metrics on a clock
// of the test's; shut down at the end so that the process-wide tracer is
// the no-op one again.
class DatadogTest : public ::testing::Test {
 protected:
  // Overwrites provider_ and shutdown_, so a test that calls it more than once must run the
  // previous shutdown_ first, as AgentAddress does.
  void Make(DatadogConfig cfg) {
    auto made = NewDatadogGlobalProvider(std::move(cfg), TracerTuning{.clock = &clock_});
    ASSERT_TRUE(made) << made.error().Message();
    provider_ = made->first;
    shutdown_ = made->second;
  }
  // Sends what is buffered and returns the spans the agent got.
  std::vector<json> Flush() {
    if (shutdown_) {
      // The background context has no deadline, so this returns only after the tracer has stopped
      // and the client is flushed and closed.
      Status st = shutdown_(Context::Background());
      EXPECT_TRUE(st) << st.error().Message();
      // Cleared so that neither TearDown nor a second Flush runs it again; a second run would
      // flush and close an already closed client, which fails.
      shutdown_ = nullptr;
    }
    return agent_.Spans();
  }
  void TearDown() override {
    if (shutdown_) (void)shutdown_(Context::Background());
    // This compares pointers, so it relies on NewNoopTracer returning the same instance each time.
    EXPECT_EQ(GlobalTracer(), NewNoopTracer());
  }

  // Members are destroyed in reverse order, so the agent and the clock, declared first, outlast
  // the provider and the shutdown function that use them.
  FakeAgent agent_;
  FakeClock clock_;
  std::shared_ptr<DatadogProvider> provider_;
  ShutdownFunc shutdown_;
};

TEST(ProviderTest, TypeChoosesTheProvider) {
  FakeAgent agent;
  struct Case {
    std::string type;
    std::string want;
  };
  // Every case gets the same valid config, so the type string alone decides. Only the exact
  // lower-case spelling selects Datadog.
  for (const Case& c : {Case{"datadog", "datadog"}, Case{"Datadog", "noop"},
                        Case{"DATADOG", "noop"}, Case{"noop", "noop"}, Case{"", "noop"}}) {
    auto p = NewProvider(c.type, std::any(ConfigFor(agent)));
    ASSERT_TRUE(p) << c.type << ": " << p.error().Message();
    EXPECT_EQ((*p)->GetType(), c.want) << c.type;
    // Needed in each round: the "datadog" case installs a global tracer, and the check after the
    // loop expects the no-op one.
    EXPECT_TRUE((*p)->ShutdownFunc()(Context::Background())) << c.type;
  }
  EXPECT_EQ(GlobalTracer(), NewNoopTracer());
}

TEST(ProviderTest, ConfigFailures) {
  FakeAgent agent;
  auto wrong = NewProvider("datadog", std::any(std::string("not a config")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "invalid config type for provider");
  // Any other type ignores the config entirely.
  EXPECT_TRUE(NewProvider("noop", std::any(42)));

  DatadogConfig no_service = ConfigFor(agent);
  no_service.Service.clear();
  DatadogConfig no_version = ConfigFor(agent);
  no_version.Version.clear();
  // The port is not a number, so the statistics client cannot be made and the tracer is never
  // started.
  DatadogConfig bad_statsd = ConfigFor(agent);
  bad_statsd.DogstatsdAddr = "127.0.0.1:notaport";
  struct Case {
    DatadogConfig cfg;
    std::string want;
  };
  // The prefix of each message tells which step refused: validation of the config or creation of
  // the client.
  for (const Case& c :
       {Case{no_service, "datadog config: service name is required"},
        Case{no_version, "datadog config: version is required"},
        Case{bad_statsd, "datadog statsd: address 127.0.0.1:notaport: invalid port"}}) {
    auto p = NewProvider("datadog", std::any(c.cfg));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // None of the failures may leave a tracer installed.
  EXPECT_EQ(GlobalTracer(), NewNoopTracer());
}

TEST_F(DatadogTest, AgentAddress) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string want;
  };
  ::unsetenv("DD_AGENT_HOST");
  ::unsetenv("DD_TRACE_AGENT_PORT");
  // A port of 0 means the default 8126, and an IPv6 host gets brackets. In the last case the host
  // is empty, so the port comes from the environment too; with both variables unset, the 9000 goes
  // unused.
  for (const Case& c :
       {Case{"127.0.0.1", 0, "http://127.0.0.1:8126"},
        Case{"agent.local", 9000, "http://agent.local:9000"}, Case{"::1", 0, "http://[::1]:8126"},
        Case{"", 9000, "http://localhost:8126"}}) {
    DatadogConfig cfg = ConfigFor(agent_);
    cfg.AgentHost = c.host;
    cfg.AgentPort = c.port;
    Make(cfg);
    EXPECT_EQ(provider_->AgentURL(), c.want) << c.host << " " << c.port;
    // Each round has to uninstall its tracer before the next Make.
    ASSERT_TRUE(shutdown_(Context::Background()));
    shutdown_ = nullptr;
  }
}

TEST_F(DatadogTest, SpansCarryServiceEnvVersionAndTree) {
  Make(ConfigFor(agent_));
  EXPECT_EQ(GlobalTracer(), provider_->Tracer());
  auto tracer = provider_->Tracer();
  auto [root_ctx, root] = tracer->StartSpan(Context::Background(), "parent.op");
  auto [child_ctx, child] = tracer->StartSpan(root_ctx, "child.op");
  EXPECT_EQ(tracer->SpanFromContext(child_ctx), child);
  EXPECT_EQ(tracer->SpanFromContext(Context::Background()), nullptr);
  child->SetTag(Tag{"team", std::string("a")});
  child->SetTag(Tag{"attempts", std::int64_t{3}});
  child->SetError(Error("upstream refused"));
  child->End();
  child->End();  // a second end sends nothing more
  // Passing no error must leave the span unmarked; the checks below expect error 0 and no
  // "error.msg".
  root->SetError(std::nullopt);
  // Renaming is a separate interface that a span may lack, so callers have to cast and check; the
  // no-op span does not offer it.
  auto* namer = dynamic_cast<OperationNamer*>(root.get());
  ASSERT_NE(namer, nullptr);
  namer->SetOperationName("renamed.op");
  // Copied before the span ends, to be compared with what the agent received.
  const SpanContext sc = *root->Context();
  root->End();

  std::vector<json> spans = Flush();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(agent_.TracePaths(), std::vector<std::string>{"POST /v0.4/traces"});
  EXPECT_EQ(agent_.TraceHeader("Content-Type"), std::vector<std::string>{"application/msgpack"});
  // The header counts traces, not spans: parent and child share one trace, so it is 1 for two
  // spans.
  EXPECT_EQ(agent_.TraceHeader("X-Datadog-Trace-Count"), std::vector<std::string>{"1"});
  // The spans arrive in the order in which they ended, so the child comes first.
  const json& c = spans[0];
  const json& r = spans[1];
  EXPECT_EQ(c["name"], "child.op");
  EXPECT_EQ(r["name"], "renamed.op");
  for (const json* s : {&c, &r}) {
    EXPECT_EQ((*s)["service"], "token-issuer");
    EXPECT_EQ((*s)["meta"]["env"], "prod");
    EXPECT_EQ((*s)["meta"]["version"], "1.2.3");
    EXPECT_EQ((*s)["trace_id"], r["trace_id"]);
    EXPECT_GT((*s)["start"].get<std::int64_t>(), 0);
    EXPECT_GE((*s)["duration"].get<std::int64_t>(), 0);
  }
  EXPECT_EQ(c["parent_id"], r["span_id"]);
  // A parent id of 0 marks the root of the trace.
  EXPECT_EQ(r["parent_id"], 0u);
  EXPECT_EQ(r["span_id"].get<std::uint64_t>(), sc.SpanID());
  EXPECT_EQ(c["error"], 1);
  EXPECT_EQ(c["meta"]["error.msg"], "upstream refused");
  EXPECT_EQ(c["meta"]["team"], "a");
  // Numeric tags travel in "metrics" as floating-point numbers, while text tags travel in "meta".
  EXPECT_EQ(c["metrics"]["attempts"], 3.0);
  EXPECT_EQ(r["error"], 0);
  EXPECT_FALSE(r["meta"].contains("error.msg"));
  // The 128-bit trace id: the agent gets the lower half as trace_id, the
  // upper half as "_dd.p.tid".
  ASSERT_EQ(sc.TraceID().size(), 32u);
  // Each half is 16 hex digits, zero-padded: a lower half of 123 is written 000000000000007b.
  // Without the padding the joined id would fall short of 32 digits.
  EXPECT_EQ(sc.TraceID(), r["meta"]["_dd.p.tid"].get<std::string>() +
                              fmt::format("{:016x}", r["trace_id"].get<std::uint64_t>()));
  // The configured rate of 1.0 makes this 2; the SampleRate test shows 1 when no rate applies.
  EXPECT_EQ(r["metrics"]["_sampling_priority_v1"], 2.0);
}

TEST_F(DatadogTest, EmptyEnvIsPlaceholder) {
  DatadogConfig cfg = ConfigFor(agent_);
  cfg.Env.clear();
  Make(cfg);
  // The replacement has to show in all three places: the provider's config, the span's env and the
  // metric's env tag.
  EXPECT_EQ(provider_->cfg().Env, "placeholder");
  ASSERT_TRUE(provider_->Metrics()->Count("hits", 1, {}));
  provider_->Tracer()->StartSpan(Context::Background(), "op").second->End();
  std::vector<json> spans = Flush();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["meta"]["env"], "placeholder");
  auto lines = agent_.StatsdLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ti.hits:1|c|#service:token-issuer,env:placeholder,version:1.2.3,team:core");
}

TEST_F(DatadogTest, SampleRate) {
  struct Case {
    double rate;
    double priority;  // of every trace; 0: some kept, some rejected
    bool rule;
  };
  // Rates outside (0, 1] are ignored, which gives priority 1 and no rule entry. A rate of 1 keeps
  // everything at priority 2, and 0.5 decides trace by trace.
  for (const Case& c : {Case{0, 1, false}, Case{-0.5, 1, false}, Case{1.5, 1, false},
                        Case{1, 2, true}, Case{0.5, 0, true}}) {
    // A fresh agent for each rate keeps the spans of one round out of the next one's count.
    FakeAgent agent;
    DatadogConfig cfg = ConfigFor(agent);
    cfg.TraceSampleRate = c.rate;
    auto made = NewDatadogGlobalProvider(cfg);
    ASSERT_TRUE(made);
    for (int i = 0; i < 200; ++i) {
      made->first->Tracer()->StartSpan(Context::Background(), "op").second->End();
    }
    ASSERT_TRUE(made->second(Context::Background()));
    std::vector<json> spans = agent.Spans();
    // Rejected traces are sent as well, only with a priority that is not positive, so the number
    // of spans is 200 at every rate.
    ASSERT_EQ(spans.size(), 200u) << c.rate;
    int kept = 0;
    for (const json& s : spans) {
      const double p = s["metrics"]["_sampling_priority_v1"];
      if (p > 0) ++kept;
      if (c.priority != 0) {
        EXPECT_EQ(p, c.priority) << c.rate;
      }
      EXPECT_EQ(s["metrics"].contains("_dd.rule_psr"), c.rule) << c.rate;
    }
    if (c.priority == 0) {
      // At rate 0.5 about 100 of 200 traces are kept, with a standard deviation of about 7. The
      // limits lie some seven deviations away, so chance will practically never fail this.
      EXPECT_GT(kept, 50) << c.rate;
      EXPECT_LT(kept, 150) << c.rate;
    }
  }
}

TEST_F(DatadogTest, MetricsAreDogStatsDLines) {
  Make(ConfigFor(agent_));
  auto m = provider_->Metrics();
  ASSERT_TRUE(m->Count("issued", 3, {"route:issue"}));
  ASSERT_TRUE(m->Gauge("cache.size", 12.5, {}));
  // Large values must be written out in digits, not with an exponent: 1e21 becomes a 1 followed by
  // 21 zeros.
  ASSERT_TRUE(m->Histogram("payload", 1e21, {}));
  // Timings are sent in milliseconds with fractions, so 1500 microseconds become 1.5.
  ASSERT_TRUE(m->Timing("latency", std::chrono::microseconds(1500), {"a:b", "c:d"}));
  // A name or tag that would break the line format is refused, not sent.
  EXPECT_FALSE(m->Count("bad|name", 1, {}));
  EXPECT_FALSE(m->Count("ok", 1, {"inject\nother:1|c"}));
  // The global tags come first and those of the single call follow them.
  const std::string g = "|#service:token-issuer,env:prod,version:1.2.3,team:core";
  auto lines = agent_.StatsdLines(4);
  // Gives a line that should have been refused time to arrive, so that the comparison below would
  // catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lines = agent_.StatsdLines(4);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "ti.issued:3|c" + g + ",route:issue", "ti.cache.size:12.5|g" + g,
                "ti.payload:1000000000000000000000|d" + g, "ti.latency:1.5|ms" + g + ",a:b,c:d"}));
}

TEST_F(DatadogTest, RuntimeMetricsEveryTenSecondsWithTheGlobalTagsAndNoNamespace) {
  Make(ConfigFor(agent_));
  // This span is here only to learn the runtime id, which the metric lines must carry too.
  provider_->Tracer()->StartSpan(Context::Background(), "op").second->End();
  const std::size_t n = RuntimeMetrics::Names().size();
  // The fake clock makes one report due without any real waiting.
  clock_.Advance(std::chrono::seconds(10));
  auto lines = agent_.StatsdLines(n, std::chrono::minutes(1));
  std::vector<json> spans = Flush();
  ASSERT_EQ(spans.size(), 1u);
  // The runtime id ties the metrics to the process's traces.
  const std::string tags = "|g|#service:token-issuer,env:prod,version:1.2.3,team:core,runtime-id:" +
                           spans[0]["meta"]["runtime-id"].get<std::string>();
  ASSERT_EQ(lines.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = RuntimeMetrics::Names()[i];
    // The names carry no "ti." prefix, unlike metrics sent through the provider, and they arrive
    // in the order of Names().
    EXPECT_TRUE(lines[i].starts_with(name + ":")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(tags)) << lines[i];
  }
  // Shut down, the tracer sends no more.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(DatadogTest, ShutdownWithEndedContextTimesOut) {
  Make(ConfigFor(agent_));
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  cancel();
  Status st = shutdown_(ctx);
  // The function has done its work although it returned an error, so TearDown must not run it
  // again.
  shutdown_ = nullptr;
  ASSERT_FALSE(st);
  // The context had ended before the call, so the time-out is returned even if the statistics task
  // finishes quickly.
  EXPECT_EQ(st.error().Message(), "shutdown timeout: context canceled");
  EXPECT_TRUE(st.error().Is(ErrContextCanceled()));
  // The statistics client is closed all the same.
  EXPECT_TRUE(Eventually([&] { return !provider_->Metrics()->Count("late", 1, {}); }));
}

TEST_F(DatadogTest, SpansAfterShutdownAreDropped) {
  Make(ConfigFor(agent_));
  auto tracer = provider_->Tracer();
  auto open = tracer->StartSpan(Context::Background(), "open").second;
  // A span that has not ended is not sent by the shutdown.
  EXPECT_TRUE(Flush().empty());
  // Neither the span opened before the shutdown nor one started after it may reach the agent; both
  // calls must simply do nothing.
  open->End();
  tracer->StartSpan(Context::Background(), "late").second->End();
  EXPECT_TRUE(agent_.Spans().empty());
}

TEST(DDSpanTest, WithoutInnerSpanDoesNothing) {
  // With no inner span there is no context to report, and each setter has to tolerate the null.
  dd::DDSpan span(nullptr);
  EXPECT_FALSE(span.Context().has_value());
  span.SetTag(Tag{"k", std::string("v")});
  span.SetError(Error("x"));
  span.SetOperationName("n");
  span.End();
}

TEST(NoopProviderTest, DoesNothing) {
  auto p = NewNoopProvider();
  EXPECT_EQ(p->GetType(), "noop");
  auto [ctx, span] = p->Tracer()->StartSpan(Context::Background(), "op");
  EXPECT_EQ(p->Tracer()->SpanFromContext(ctx), nullptr);
  EXPECT_FALSE(span->Context().has_value());
  EXPECT_EQ(dynamic_cast<OperationNamer*>(span.get()), nullptr);
  EXPECT_TRUE(p->Metrics()->Count("x", 1, {}));
  EXPECT_TRUE(p->Metrics()->Timing("x", Duration(1), {}));
  EXPECT_TRUE(p->ShutdownFunc()(Context::Background()));
  // A null handler shows that the pointer is handed back as it is, neither wrapped nor used.
  auto next = std::shared_ptr<const logging::Handler>();
  EXPECT_EQ(p->LogHandler(next), next);
}

// Collects log lines in memory; the vector is mutable because Write is const in the interface.
class LogLines : public logging::Output {
 public:
  Status Write(std::string_view line) const override {
    lines.emplace_back(line);
    return {};
  }
  mutable std::vector<std::string> lines;  // written under the process log lock
};

TEST(ShutdownTelemetryTest, GivesTenSecondsAndLogsAFailureUnderErr) {
  auto out = std::make_shared<LogLines>();
  logging::Logger logger =
      logging::NewJSONLoggerWithOptions({.output = out, .zone = std::chrono::seconds(0)}, {});

  std::optional<TimePoint> deadline;
  // Taken before the call, so the deadline must lie at least 10 s after it. The upper limit allows
  // one second for a slow machine.
  const TimePoint before = SystemClock().Now();
  ShutdownTelemetry(
      [&](const Context& ctx) -> Status {
        deadline = ctx.Deadline();
        return Failf("flush stats: boom");
      },
      logger);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline - before, std::chrono::seconds(10));
  EXPECT_LE(*deadline - before, std::chrono::seconds(11));
  ASSERT_EQ(out->lines.size(), 1u);
  json line = json::parse(out->lines[0]);
  EXPECT_EQ(line["L"], "ERROR");
  EXPECT_EQ(line["M"], "failed to shutdown telemetry cleanly");
  EXPECT_EQ(line["err"], "flush stats: boom");
  EXPECT_FALSE(line.contains("error"));

  // A clean shutdown, or none at all, writes nothing.
  ShutdownTelemetry([](const Context&) { return Status{}; }, logger);
  ShutdownTelemetry(nullptr, logger);
  EXPECT_EQ(out->lines.size(), 1u);
}

TEST(RemoteParentTest, DatadogHeaders) {
  auto rp = dd::ParseRemoteParent("123", "456", "2", "_dd.p.dm=-1,_dd.p.tid=640cfd8d00000000");
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->trace_id_low, 123u);
  EXPECT_EQ(rp->span_id, 456u);
  EXPECT_EQ(rp->sampling_priority, 2);
  EXPECT_EQ(rp->trace_id_high, 0x640cfd8d00000000u);
  // An unknown priority is left out, but the parent itself is still accepted.
  EXPECT_EQ(dd::ParseRemoteParent("123", "456", "9", "")->sampling_priority, std::nullopt);
  // Refused are a missing id, a trace id of 0, text that is not a plain decimal number, a negative
  // id and a number too large for 64 bits.
  for (auto [t, p] : {std::pair{"", "1"},
                      {"1", ""},
                      {"0", "1"},
                      {"x1", "1"},
                      {"1", "-1"},
                      {"99999999999999999999999", "1"}}) {
    EXPECT_FALSE(dd::ParseRemoteParent(t, p, "", "")) << t << " " << p;
  }
}

// The exporter never waits for a slow agent: a full buffer drops.
TEST(TraceExporterTest, FullBufferDrops) {
  httpclient::testing::FakeServer slow([](const httpclient::testing::RecordedRequest&) {
    httpclient::testing::FakeResponse r;
    r.delay = std::chrono::milliseconds(300);
    return r;
  });
  // With room for 4 spans, one chunk of 3 leaves space for only 1, so the next chunk is refused
  // unless the exporter has taken the first one out.
  auto exp = dd::TraceExporter::New({.url = slow.BaseUrl() + "/v0.4/traces",
                                     .max_buffered_spans = 4,
                                     .flush_interval = std::chrono::seconds(10)});
  ASSERT_TRUE(exp);
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    if (!(*exp)->Enqueue(dd::TraceChunk(3))) ++refused;
  }
  EXPECT_GE(refused, 3);
  (*exp)->Stop();
  // Six chunks of 3 make 18 spans, and once stopped the exporter must have counted each as either
  // sent or dropped.
  EXPECT_EQ((*exp)->sent_spans() + (*exp)->dropped_spans(), 18u);
  EXPECT_GE((*exp)->sent_spans(), 3u);
  EXPECT_FALSE((*exp)->Enqueue(dd::TraceChunk(1)));
}

TEST(StatsdTest, FormatsAndAddresses) {
  struct Value {
    double v;
    std::string want;
  };
  // Values are written without an exponent, so 1e-7 comes out as 0.0000001.
  for (const Value& c : {Value{1.5, "1.5"}, Value{100, "100"}, Value{0.001, "0.001"},
                         Value{-2.25, "-2.25"}, Value{1e-7, "0.0000001"}}) {
    EXPECT_EQ(FormatMetricValue(c.v), c.want);
  }
  // In turn: no port, an empty port, a port above 65535, too many colons without brackets, and
  // brackets without a port.
  for (std::string bad : {"no-port", "host:", "host:99999", "a:b:1", "[::1]"}) {
    EXPECT_FALSE(StatsdClient::New({.addr = bad})) << bad;
  }
  // An empty host is this machine.
  auto local = StatsdClient::New({.addr = ":8125"});
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_TRUE((*local)->Close());
  // Only the first Close succeeds, and a closed client refuses to flush.
  EXPECT_FALSE((*local)->Close());
  EXPECT_FALSE((*local)->Flush());
}

}  // namespace
}  // namespace brenvix::tel
