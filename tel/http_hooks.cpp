/*
 * Wraps each request in a server span: the handler returned here starts it, puts it in the
 * exchange's context, leaves a deferred callback to end it and runs the remaining handlers.
 */
#include "tel/http_hooks.h"

#include <string>

#include "tel/dd_tracer.h"

namespace brenvix::tel {

http::HandlerFunc NewDDRouterMiddleware(std::shared_ptr<const dd::DDTracer> tracer) {
  return [tracer](http::Exchange& ex) {
    const http::Request& req = ex.request();
    dd::StartOptions opts;
    opts.type = "web";
    opts.resource = req.method;
    if (!ex.FullPath().empty()) opts.resource += " " + ex.FullPath();
    opts.remote_parent =
        dd::ExtractRemoteParent([&req](std::string_view name) { return req.headers.Get(name); });
    opts.meta = {{"span.kind", "server"},
                 {"component", "brenvix/http"},
                 {"http.method", req.method},
                 // The path only: a query may carry values that do not belong in traces.
                 {"http.url", req.path}};
    if (!ex.FullPath().empty()) opts.meta.emplace_back("http.route", ex.FullPath());
    auto [ctx, span] = tracer->StartSpanWith(ex.context(), "http.request", std::move(opts));
    // Must precede Next, so that later handlers find this span as their parent.
    ex.SetContext(std::move(ctx));
    ex.Defer([span = std::move(span)](http::Exchange& e) {
      const int status = e.answer().Status();
      span->SetTag(Tag{"http.status_code", std::to_string(status)});
      // A 500 or above marks the span as failed; a 404 only records its status.
      if (status >= 500) span->SetTag(Tag{"error", true});
      span->End();
    });
    ex.Next();
  };
}

}  // namespace brenvix::tel
