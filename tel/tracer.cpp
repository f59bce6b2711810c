#include "tel/tracer.h"

#include <fmt/format.h>

#include <atomic>

namespace brenvix::tel {
namespace {

class NoopSpan final : public Span {
 public:
  std::optional<SpanContext> Context() const override { return std::nullopt; }
  void End() override {}
  void SetError(const std::optional<Error>&) override {}
  void SetTag(Tag) override {}
};

class NoopTracer final : public Tracer {
 public:
  std::shared_ptr<Span> SpanFromContext(const brenvix::Context&) const override { return nullptr; }
  std::pair<brenvix::Context, std::shared_ptr<Span>> StartSpan(const brenvix::Context& ctx,
                                                               std::string_view) const override {
    // One span serves all calls because it has no state; the context comes back unchanged.
    static const auto span = std::make_shared<NoopSpan>();
    return {ctx, span};
  }
};

std::atomic<std::shared_ptr<const Tracer>>& GlobalSlot() {
  // Built on first use, so static initialisers elsewhere can call it too.
  static std::atomic<std::shared_ptr<const Tracer>> slot{NewNoopTracer()};
  return slot;
}

}  // namespace

std::string SpanContext::TraceID() const {
  // Zero-padded halves: high 0 and low 255 give 30 zeros, then "ff".
  return fmt::format("{:016x}{:016x}", trace_high_, trace_low_);
}

std::shared_ptr<const Tracer> NewNoopTracer() {
  static const std::shared_ptr<const Tracer> tracer = std::make_shared<NoopTracer>();
  return tracer;
}

std::shared_ptr<const Tracer> GlobalTracer() {
  return GlobalSlot().load(std::memory_order_acquire);
}

void SetGlobalTracer(std::shared_ptr<const Tracer> tracer) {
  GlobalSlot().store(tracer ? std::move(tracer) : NewNoopTracer(), std::memory_order_release);
}

}  // namespace brenvix::tel
