/*
 * Turns a checked configuration into a DogStatsD client and a running tracer, or supplies
 * do-nothing versions of both. The order of construction matters: the client comes first, then the
 * tracer, and the global tracer is set only once both exist. The provider and its shutdown
 * function share the client and the tracer core through shared pointers, so either may outlive the
 * other. Shutting down puts the no-op global tracer back if this one is still installed, stops the
 * tracer, then flushes and closes the client on a separate thread so that the caller's context can
 * cut that wait short.
 */
#include "tel/provider.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "tel/dd_tracer.h"
#include "tel/http_hooks.h"
#include "tel/log_handler.h"
#include "tel/statsd.h"

namespace brenvix::tel {
namespace {

// Reports success without looking at names or tags, so a name the statistics client would refuse,
// such as "bad|name", passes here.
class NoopMetrics final : public Metrics {
 public:
  Status Count(std::string_view, std::int64_t, const std::vector<std::string>&) override {
    return {};
  }
  Status Gauge(std::string_view, double, const std::vector<std::string>&) override { return {}; }
  Status Histogram(std::string_view, double, const std::vector<std::string>&) override {
    return {};
  }
  Status Timing(std::string_view, Duration, const std::vector<std::string>&) override { return {}; }
};

class DDMetrics final : public Metrics {
 public:
  // The client is shared with the shutdown function, which closes it; calls made after that return
  // the client's error.
  explicit DDMetrics(std::shared_ptr<StatsdClient> c) : c_(std::move(c)) {}
  Status Count(std::string_view name, std::int64_t value,
               const std::vector<std::string>& tags) override {
    return c_ ? c_->Count(name, value, tags) : Status{};
  }
  Status Gauge(std::string_view name, double value, const std::vector<std::string>& tags) override {
    return c_ ? c_->Gauge(name, value, tags) : Status{};
  }
  Status Histogram(std::string_view name, double value,
                   const std::vector<std::string>& tags) override {
    return c_ ? c_->Distribution(name, value, tags) : Status{};
  }
  Status Timing(std::string_view name, Duration value,
                const std::vector<std::string>& tags) override {
    return c_ ? c_->Timing(name, value, tags) : Status{};
  }

 private:
  std::shared_ptr<StatsdClient> c_;
};

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset and yields the fallback.
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" and "8126" give "[::1]:8126".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The one value of the shutdown task, handed over without ever blocking it.
struct ShutdownSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> value;
};

// Closes the client even if the flush failed, so the client is not left open. One failure is
// returned as it is; two are joined, flush first, with a newline between their messages.
Status ShutdownStats(const std::shared_ptr<StatsdClient>& client) {
  std::vector<Error> errs;
  if (Status st = client->Flush(); !st) errs.push_back(Error::Wrap("flush stats", st.error()));
  if (Status st = client->Close(); !st) errs.push_back(Error::Wrap("close stats", st.error()));
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs[0]);
  return Fail(Error::Make(errs[0].Message() + "\n" + errs[1].Message(), errs));
}

}  // namespace

http::HandlerFunc NoopProvider::RouterMiddleware() const {
  return [](http::Exchange& ex) { ex.Next(); };
}

std::shared_ptr<Metrics> NoopProvider::Metrics() const {
  // One instance serves every no-op provider; it holds no state, so sharing it is harmless.
  static const auto metrics = std::make_shared<NoopMetrics>();
  return metrics;
}

ShutdownFunc NoopProvider::ShutdownFunc() const {
  return [](const Context&) { return Status{}; };
}

DatadogProvider::DatadogProvider(std::shared_ptr<const dd::DDTracer> tracer,
                                 std::shared_ptr<tel::Metrics> metrics, tel::ShutdownFunc shutdown,
                                 DatadogConfig cfg, std::shared_ptr<dd::TracerCore> core)
    : tracer_(std::move(tracer)),
      metrics_(std::move(metrics)),
      shutdown_(std::move(shutdown)),
      cfg_(std::move(cfg)),
      core_(std::move(core)) {}

http::HandlerFunc DatadogProvider::RouterMiddleware() const {
  return NewDDRouterMiddleware(tracer_);
}

std::shared_ptr<const logging::Handler> DatadogProvider::LogHandler(
    std::shared_ptr<const logging::Handler> next) const {
  return NewDDContextHandler(std::move(next), tracer_, cfg_.Service, cfg_.Env, cfg_.Version);
}

std::shared_ptr<const Tracer> DatadogProvider::Tracer() const { return tracer_; }

// The reference points into the tracer core, so it must not be kept longer than the core lives.
const std::string& DatadogProvider::AgentURL() const { return dd::SettingsOf(*core_).agent_url; }

std::uint64_t DatadogProvider::SentSpans() const { return dd::ExporterOf(*core_).sent_spans(); }
std::uint64_t DatadogProvider::DroppedSpans() const {
  return dd::ExporterOf(*core_).dropped_spans();
}

Result<std::shared_ptr<Provider>> NewProvider(std::string_view type, const std::any& config) {
  // The comparison is exact and comes before the config is looked at: "Datadog" gives the no-op
  // provider, whatever `config` holds.
  if (type != "datadog") return NewNoopProvider();
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The any must hold a
  // DatadogConfig itself, not a pointer to one.
  const auto* cfg = std::any_cast<DatadogConfig>(&config);
  if (cfg == nullptr) return Failf("invalid config type for provider");
  auto made = NewDatadogGlobalProvider(*cfg);
  if (!made) return Fail(made.error());
  // The separate shutdown function is dropped here; the caller gets the same one from the
  // provider's ShutdownFunc().
  return std::shared_ptr<Provider>(std::move(made->first));
}

Result<std::pair<std::shared_ptr<DatadogProvider>, ShutdownFunc>> NewDatadogGlobalProvider(
    DatadogConfig config, TracerTuning tuning) {
  auto valid = ValidateDatadogConfig(std::move(config));
  if (!valid) return Fail(valid.error());
  DatadogConfig cfg = std::move(*valid);

  // These tags go to both the metrics client and the tracer, so they are copied into the client's
  // options and moved into the tracer settings only afterwards.
  std::vector<std::string> tags = {"service:" + cfg.Service, "env:" + cfg.Env,
                                   "version:" + cfg.Version};
  tags.insert(tags.end(), cfg.EnvTags.begin(), cfg.EnvTags.end());
  auto statsd = StatsdClient::New(StatsdClient::Options{
      .addr = cfg.DogstatsdAddr, .name_space = cfg.MetricsNamespace, .tags = tags});
  if (!statsd) return Fail(Error::Wrap("datadog statsd", statsd.error()));
  std::shared_ptr<StatsdClient> client = std::move(*statsd);

  dd::TracerSettings ts;
  ts.service = cfg.Service;
  ts.env = cfg.Env;
  ts.version = cfg.Version;
  // The host decides where the port comes from. With an empty host both come from the environment
  // and AgentPort is not used: host "" and port 9000 give localhost:8126 when neither variable is
  // set.
  if (!cfg.AgentHost.empty()) {
    ts.agent_url =
        "http://" +
        JoinHostPort(cfg.AgentHost, std::to_string(cfg.AgentPort == 0 ? 8126 : cfg.AgentPort));
  } else {
    ts.agent_url = "http://" + JoinHostPort(EnvOr("DD_AGENT_HOST", "localhost"),
                                            EnvOr("DD_TRACE_AGENT_PORT", "8126"));
  }
  // A rate outside (0, 1] is not an error: 0, -0.5 and 1.5 all leave the sample rate of the
  // settings at its default.
  if (cfg.TraceSampleRate > 0 && cfg.TraceSampleRate <= 1) ts.sample_rate = cfg.TraceSampleRate;
  ts.runtime_metrics = true;
  ts.dogstatsd_addr = cfg.DogstatsdAddr;
  ts.statsd_tags = std::move(tags);
  auto core =
      dd::StartTracer(std::move(ts),
                      dd::TraceExporter::Options{.max_buffered_spans = tuning.max_buffered_spans,
                                                 .flush_interval = tuning.flush_interval,
                                                 .post_timeout = tuning.post_timeout},
                      tuning.clock != nullptr ? *tuning.clock : SystemClock());
  if (!core) {
    (void)client->Close();
    return Fail(Error::Wrap("datadog tracer", core.error()));
  }
  auto tracer = std::make_shared<const dd::DDTracer>(*core);
  SetGlobalTracer(tracer);

  std::shared_ptr<dd::TracerCore> shared_core = *core;
  ShutdownFunc shutdown = [shared_core, tracer, client](const Context& ctx) -> Status {
    // Stop the process-wide tracer (sends what it still holds).
    std::shared_ptr<const Tracer> expected = tracer;
    std::shared_ptr<const Tracer> noop = NewNoopTracer();
    // Another tracer may have been installed since; replacing it would cut off its users.
    if (GlobalTracer() == expected) SetGlobalTracer(noop);
    dd::StopTracer(*shared_core);

    // A caller that has already given up gets the time-out, whatever the
    // task manages in the meantime.
    const bool ended_on_entry = ctx.Done();
    // The slot is shared because a detached task can still write to it after this call has
    // returned.
    auto slot = std::make_shared<ShutdownSlot>();
    std::thread task([slot, client] {
      Status result = ShutdownStats(client);
      std::lock_guard lock(slot->mu);
      slot->value = std::move(result);
      slot->cv.notify_all();
    });
    // Taking the mutex before notifying means the context cannot end unnoticed between the
    // waiter's check of ctx.Done() and its going to sleep.
    Context::Subscription sub = ctx.OnDone([slot] {
      std::lock_guard lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    if (!ended_on_entry) {
      slot->cv.wait(lock, [&] { return slot->value.has_value() || ctx.Done(); });
      // If the result and the end of the context arrive together, the result wins.
      if (slot->value) {
        Status result = *slot->value;
        lock.unlock();
        task.join();  // it has answered; only its exit is left
        return result;
      }
    }
    lock.unlock();
    // A caller out of time does not wait: the task finishes on its own.
    task.detach();
    return Fail(Error::Wrap("shutdown timeout", ctx.Err().value_or(ErrContextCanceled())));
  };
  // The provider gets a copy of the shutdown function, since the original is moved into the
  // returned pair below.
  auto provider = std::make_shared<DatadogProvider>(tracer, std::make_shared<DDMetrics>(client),
                                                    shutdown, cfg, shared_core);
  return std::make_pair(std::move(provider), std::move(shutdown));
}

std::shared_ptr<Provider> NewNoopProvider() { return std::make_shared<NoopProvider>(); }

void ShutdownTelemetry(const tel::ShutdownFunc& shutdown, const logging::Logger& logger) {
  if (!shutdown) return;
  CancelFunc cancel;
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10), &cancel);
  const Status st = shutdown(ctx);
  // Ends the context as soon as the shutdown is back, rather than when its 10 s run out.
  cancel();
  if (!st) logger.Error("failed to shutdown telemetry cleanly", {{"err", st.error().Message()}});
}

}  // namespace brenvix::tel
