// The telemetry provider: tracing, metrics and the trace fields of log
// lines, made once at start-up. "datadog" sends traces to the agent's
// trace port and metrics as DogStatsD; anything else does nothing.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/exchange.h"
#include "platform/logging/logger.h"
#include "tel/config.h"
#include "tel/tracer.h"

namespace brenvix::tel {

class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual Status Count(std::string_view name, std::int64_t value,
                       const std::vector<std::string>& tags) = 0;
  virtual Status Gauge(std::string_view name, double value,
                       const std::vector<std::string>& tags) = 0;
  // Sent as a distribution.
  virtual Status Histogram(std::string_view name, double value,
                           const std::vector<std::string>& tags) = 0;
  virtual Status Timing(std::string_view name, Duration value,
                        const std::vector<std::string>& tags) = 0;
};

using ShutdownFunc = std::function<Status(const Context&)>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string GetType() const = 0;
  // The router step that opens the request's server span.
  virtual http::HandlerFunc RouterMiddleware() const = 0;
  virtual std::shared_ptr<tel::Metrics> Metrics() const = 0;
  virtual tel::ShutdownFunc ShutdownFunc() const = 0;
  virtual std::shared_ptr<const logging::Handler> LogHandler(
      std::shared_ptr<const logging::Handler> next) const = 0;
  virtual std::shared_ptr<const tel::Tracer> Tracer() const = 0;
};

class NoopProvider final : public Provider {
 public:
  std::string GetType() const override { return "noop"; }
  http::HandlerFunc RouterMiddleware() const override;
  std::shared_ptr<tel::Metrics> Metrics() const override;
  tel::ShutdownFunc ShutdownFunc() const override;
  std::shared_ptr<const logging::Handler> LogHandler(
      std::shared_ptr<const logging::Handler> next) const override {
    return next;
  }
  std::shared_ptr<const tel::Tracer> Tracer() const override { return NewNoopTracer(); }
};

namespace dd {
class DDTracer;
class TracerCore;
}  // namespace dd

class DatadogProvider final : public Provider {
 public:
  DatadogProvider(std::shared_ptr<const dd::DDTracer> tracer, std::shared_ptr<tel::Metrics> metrics,
                  tel::ShutdownFunc shutdown, DatadogConfig cfg,
                  std::shared_ptr<dd::TracerCore> core);
  std::string GetType() const override { return "datadog"; }
  http::HandlerFunc RouterMiddleware() const override;
  std::shared_ptr<tel::Metrics> Metrics() const override { return metrics_; }
  tel::ShutdownFunc ShutdownFunc() const override { return shutdown_; }
  std::shared_ptr<const logging::Handler> LogHandler(
      std::shared_ptr<const logging::Handler> next) const override;
  std::shared_ptr<const tel::Tracer> Tracer() const override;
  // The settings as used (an empty Env already replaced).
  const DatadogConfig& cfg() const { return cfg_; }
  // Where traces go ("http://host:port").
  const std::string& AgentURL() const;
  // Spans the exporter sent and dropped so far.
  std::uint64_t SentSpans() const;
  std::uint64_t DroppedSpans() const;

 private:
  std::shared_ptr<const dd::DDTracer> tracer_;
  std::shared_ptr<tel::Metrics> metrics_;
  tel::ShutdownFunc shutdown_;
  DatadogConfig cfg_;
  std::shared_ptr<dd::TracerCore> core_;
};

// How the trace exporter buffers and whose timers the runtime metrics run
// on; the defaults suit production.
struct TracerTuning {
  std::size_t max_buffered_spans = 20000;
  Duration flush_interval = std::chrono::seconds(1);
  Duration post_timeout = std::chrono::seconds(2);
  Clock* clock = nullptr;  // null: the system clock
};

// "datadog" (exactly) with a DatadogConfig in `config`: the Datadog
// provider; any other type: the no-op provider.
Result<std::shared_ptr<Provider>> NewProvider(std::string_view type, const std::any& config);

// Starts the process-wide tracer (GlobalTracer) and the DogStatsD client.
Result<std::pair<std::shared_ptr<DatadogProvider>, tel::ShutdownFunc>> NewDatadogGlobalProvider(
    DatadogConfig config, TracerTuning tuning = {});

std::shared_ptr<Provider> NewNoopProvider();

// Runs `shutdown` with 10 s to finish and logs a failure at Error
// "failed to shutdown telemetry cleanly" under "err". Start-up runs it only
// when an exception unwinds start-up itself; its ordinary exits skip it.
void ShutdownTelemetry(const tel::ShutdownFunc& shutdown, const logging::Logger& logger);

}  // namespace brenvix::tel
