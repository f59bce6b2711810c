/*
 * Decorates a logging handler so that each record gains one group of trace fields before it is
 * passed on. Handle looks up the span in the context through the tracer, joins its ids with fixed
 * service fields and forwards an extended copy. Deriving a handler with attributes or a group
 * wraps the next handler's own result again, so derived handlers keep adding the group.
 */
#include "tel/log_handler.h"

#include "platform/logging/json_handler.h"

namespace brenvix::tel {
namespace {

class DDContextHandler final : public logging::Handler {
 public:
  DDContextHandler(std::shared_ptr<const logging::Handler> next,
                   std::shared_ptr<const Tracer> tracer,
                   std::shared_ptr<const std::vector<logging::Attr>> static_dd, std::string group)
      : next_(std::move(next)),
        tracer_(std::move(tracer)),
        static_dd_(std::move(static_dd)),
        group_(std::move(group)) {}

  bool Enabled(const Context& ctx, logging::Level level) const override {
    return next_->Enabled(ctx, level);
  }

  void Handle(const Context& ctx, const logging::Record& record) const override {
    std::vector<logging::Attr> dd;
    // Two ids and three fixed fields.
    dd.reserve(5);
    // A null tracer, no span or a span without a context leaves just the fixed fields.
    if (tracer_) {
      if (std::shared_ptr<Span> span = tracer_->SpanFromContext(ctx)) {
        if (std::optional<SpanContext> sc = span->Context()) {
          dd.push_back({"trace_id", sc->TraceID()});
          dd.push_back({"span_id", sc->SpanID()});
        }
      }
    }
    dd.insert(dd.end(), static_dd_->begin(), static_dd_->end());
    // The record is const, so the group goes onto a copy.
    logging::Record copy = record;
    copy.attrs.push_back(logging::Group(group_, std::move(dd)));
    next_->Handle(ctx, copy);
  }

  std::shared_ptr<const logging::Handler> WithAttrs(
      std::vector<logging::Attr> attrs) const override {
    // The attributes go to the next handler; the fixed fields are shared by pointer, not copied.
    return std::make_shared<DDContextHandler>(next_->WithAttrs(std::move(attrs)), tracer_,
                                              static_dd_, group_);
  }

  std::shared_ptr<const logging::Handler> WithGroup(std::string name) const override {
    return std::make_shared<DDContextHandler>(next_->WithGroup(std::move(name)), tracer_,
                                              static_dd_, group_);
  }

 private:
  std::shared_ptr<const logging::Handler> next_;
  std::shared_ptr<const Tracer> tracer_;
  std::shared_ptr<const std::vector<logging::Attr>> static_dd_;
  std::string group_;
};

}  // namespace

std::shared_ptr<const logging::Handler> NewDDContextHandler(
    std::shared_ptr<const logging::Handler> next, std::shared_ptr<const Tracer> tracer,
    std::string service, std::string env, std::string version) {
  // Without this default the first Enabled or Handle call would dereference null.
  if (!next) next = logging::NewJSONHandler(logging::JSONOptions{.debug = false});
  auto static_dd = std::make_shared<const std::vector<logging::Attr>>(std::vector<logging::Attr>{
      {"service", std::move(service)}, {"env", std::move(env)}, {"version", std::move(version)}});
  return std::make_shared<DDContextHandler>(std::move(next), std::move(tracer),
                                            std::move(static_dd), "dd");
}

}  // namespace brenvix::tel
