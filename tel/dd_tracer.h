// The Datadog tracer: spans grouped per trace, handed to the exporter when
// the last open span of a trace on this process ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "tel/trace_exporter.h"
#include "tel/tracer.h"

namespace brenvix::tel::dd {

struct TracerSettings {
  std::string service;
  std::string env;
  std::string version;
  std::string agent_url;  // http://host:port
  std::optional<double> sample_rate;
  // The process's runtime metrics, sent to `dogstatsd_addr` (empty: the
  // DogStatsD client's default) with `statsd_tags` and the runtime id.
  bool runtime_metrics = false;
  std::string dogstatsd_addr;
  std::vector<std::string> statsd_tags;
};

// The identity of a caller's span, from its request headers.
struct RemoteParent {
  std::uint64_t trace_id_high = 0;
  std::uint64_t trace_id_low = 0;
  std::uint64_t span_id = 0;
  std::optional<int> sampling_priority;
};

struct StartOptions {
  std::string resource;  // empty: the operation name
  std::string type;
  std::optional<RemoteParent> remote_parent;              // used when the context holds no span
  std::vector<std::pair<std::string, std::string>> meta;  // string tags to start with
};

class TracerCore;
class SpanState;

// The tracer's span ("ddSpan"): does nothing without an inner span.
class DDSpan final : public Span, public OperationNamer {
 public:
  explicit DDSpan(std::shared_ptr<SpanState> inner) : inner_(std::move(inner)) {}
  std::optional<SpanContext> Context() const override;
  void End() override;
  void SetError(const std::optional<Error>& err) override;
  void SetTag(Tag tag) override;
  void SetOperationName(std::string_view name) override;

 private:
  std::shared_ptr<SpanState> inner_;
};

class DDTracer final : public Tracer {
 public:
  explicit DDTracer(std::shared_ptr<TracerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<Span> SpanFromContext(const Context& ctx) const override;
  std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& ctx,
                                                      std::string_view name) const override;
  std::pair<Context, std::shared_ptr<Span>> StartSpanWith(const Context& ctx, std::string_view name,
                                                          StartOptions options) const;

 private:
  std::shared_ptr<TracerCore> core_;
};

// Starts the tracer, its exporter and, when asked, its runtime metrics on
// `clock`'s timers.
Result<std::shared_ptr<TracerCore>> StartTracer(TracerSettings settings,
                                                TraceExporter::Options exporter_options = {},
                                                Clock& clock = SystemClock());
// Sends what is buffered and stops (the runtime metrics too); spans ending
// later are dropped.
void StopTracer(TracerCore& core);
const TracerSettings& SettingsOf(const TracerCore& core);
const TraceExporter& ExporterOf(const TracerCore& core);

// Datadog's propagation headers ("x-datadog-trace-id", "x-datadog-parent-id",
// "x-datadog-sampling-priority", the "_dd.p.tid" entry of "x-datadog-tags");
// none when they are missing or malformed.
template <typename GetHeader>
std::optional<RemoteParent> ExtractRemoteParent(GetHeader get);
std::optional<RemoteParent> ParseRemoteParent(std::string_view trace_id, std::string_view parent_id,
                                              std::string_view priority, std::string_view tags);

template <typename GetHeader>
std::optional<RemoteParent> ExtractRemoteParent(GetHeader get) {
  return ParseRemoteParent(get("x-datadog-trace-id"), get("x-datadog-parent-id"),
                           get("x-datadog-sampling-priority"), get("x-datadog-tags"));
}

}  // namespace brenvix::tel::dd
