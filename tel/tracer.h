// The tracing interfaces the request chain and the SDK's call path use,
// the no-op tracer, and the process-wide tracer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace brenvix::tel {

// Texts go to a span's string tags, numbers to its numeric tags.
using TagValue = std::variant<std::string, std::int64_t, double, bool>;

struct Tag {
  std::string Key;
  TagValue Value;
};

class SpanContext {
 public:
  SpanContext(std::uint64_t span_id, std::uint64_t trace_id_high, std::uint64_t trace_id_low)
      : span_id_(span_id), trace_high_(trace_id_high), trace_low_(trace_id_low) {}
  std::uint64_t SpanID() const { return span_id_; }
  // The 128-bit trace id as 32 lower-case hexadecimal digits.
  std::string TraceID() const;

 private:
  std::uint64_t span_id_;
  std::uint64_t trace_high_;
  std::uint64_t trace_low_;
};

class Span {
 public:
  virtual ~Span() = default;
  // The span's identity; none when it has none.
  virtual std::optional<SpanContext> Context() const = 0;
  virtual void End() = 0;
  // With an error: tags "error" = true and "error.msg" = its text.
  virtual void SetError(const std::optional<Error>& err) = 0;
  virtual void SetTag(Tag tag) = 0;
};

// Offered by spans that can be renamed.
class OperationNamer {
 public:
  virtual ~OperationNamer() = default;
  virtual void SetOperationName(std::string_view name) = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // The context's span, or null.
  virtual std::shared_ptr<Span> SpanFromContext(const Context& ctx) const = 0;
  // A span of operation `name`, a child of the context's span or else the
  // root of a new trace, and the context carrying it.
  virtual std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& ctx,
                                                              std::string_view name) const = 0;
};

// Finds nothing; its spans do nothing.
std::shared_ptr<const Tracer> NewNoopTracer();

// The process-wide tracer: the no-op tracer until the Datadog provider
// installs its own, and again after telemetry is shut down. Cheap to call
// on every request.
std::shared_ptr<const Tracer> GlobalTracer();
void SetGlobalTracer(std::shared_ptr<const Tracer> tracer);

}  // namespace brenvix::tel
