/*
 * Looks up the span in the request's context on each call and renames or tags it; a request
 * without a span passes through unchanged.
 */
#include "token-issuer/servertools/span_access.h"

#include <string>

namespace brenvix::servertools {
namespace {

class TracerSpanAccess final : public SpanAccess {
 public:
  explicit TracerSpanAccess(std::shared_ptr<const tel::Tracer> tracer)
      : tracer_(std::move(tracer)) {}

  void SetOperationName(const Context& ctx, std::string_view name) const override {
    std::shared_ptr<tel::Span> span = tracer_->SpanFromContext(ctx);
    // Renaming is an optional interface of a span. The cast gives null both for a span without it
    // and for no span at all.
    if (auto* namer = dynamic_cast<tel::OperationNamer*>(span.get())) {
      namer->SetOperationName(name);
    }
  }

  void SetTag(const Context& ctx, std::string_view key, std::string_view value) const override {
    if (std::shared_ptr<tel::Span> span = tracer_->SpanFromContext(ctx)) {
      span->SetTag(tel::Tag{std::string(key), std::string(value)});
    }
  }

 private:
  std::shared_ptr<const tel::Tracer> tracer_;
};

}  // namespace

std::shared_ptr<const SpanAccess> NewSpanAccess(std::shared_ptr<const tel::Tracer> tracer) {
  // The methods use tracer_ unchecked, so it must not be null.
  if (!tracer) tracer = tel::NewNoopTracer();
  return std::make_shared<TracerSpanAccess>(std::move(tracer));
}

}  // namespace brenvix::servertools
