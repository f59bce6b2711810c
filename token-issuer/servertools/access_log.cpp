#include <any>
#include <chrono>
#include <optional>

#include "platform/core/text.h"
#include "platform/http/url.h"
#include "token-issuer/servertools/middleware.h"

namespace brenvix::servertools {
namespace {

// ClientIP as a view into the request's own text (a header or the peer's
// address), which outlives the request's access line.
std::string_view ClientIPOf(const http::Request& req);

// The request id that RequestIDMiddleware stored, or "" without one.
std::string_view RequestIDOf(const http::Exchange& e) {
  const std::any* id = e.Get(kRequestIDKey);
  if (id == nullptr) return {};
  const auto* text = std::any_cast<std::string>(id);
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

std::string ClientIP(const http::Request& req) { return std::string(ClientIPOf(req)); }

http::HandlerFunc LoggerMiddleware(logging::Logger logger, bool skip_health_checks) {
  auto shared = std::make_shared<const logging::Logger>(std::move(logger));
  return [shared, skip_health_checks](http::Exchange& ex) {
    auto entry = std::chrono::steady_clock::now();
    const http::Request& req = ex.request();
    if (skip_health_checks && req.raw_query.empty() &&
        (req.path == "/ready" || req.path == "/alive")) {
      ex.Next();
      return;
    }
    // Logged once the server has sent the answer or given it up, from the
    // answer as it went out (after a time-out the time-out answer). The
    // exchange holds this step, and so the logger, until then; two words
    // keep both calls free of allocation.
    const logging::Logger* log = shared.get();
    ex.Defer([log, entry](http::Exchange& finished) {
      // The chain ran once more on the worker pool, which logs it there.
      if (finished.WorkerPoolRequested()) return;
      const Duration latency = std::chrono::steady_clock::now() - entry;
      finished.OnDelivered([log, latency](http::Exchange& e, const http::Delivery& delivered) {
        // No step after this one replaces the writer.
        const auto* timeout_writer = dynamic_cast<const SentAnswerSource*>(e.writer_ptr().get());
        const http::Request& r = e.request();
        std::optional<SentAnswer> sent;
        if (timeout_writer) sent = timeout_writer->Sent();
        int status = sent ? sent->status : e.writer().Status();
        // Built in place, of borrowed texts; an answer that never reached
        // the client says why under "error". The path goes without its
        // query: no route takes one, and what a client puts there (a
        // password, a token) stays out of the log.
        std::vector<logging::Attr> attrs;
        attrs.reserve(8);
        attrs.push_back({"status", status});
        attrs.push_back({"latency", latency});
        attrs.push_back({"method", logging::TextRef{r.method}});
        attrs.push_back({"path", logging::TextRef{r.path}});
        attrs.push_back({"ip", logging::TextRef{ClientIPOf(r)}});
        attrs.push_back({"request-id", logging::TextRef{RequestIDOf(e)}});
        if (!delivered.sent) attrs.push_back({"error", logging::TextRef{delivered.failure}});
        // The line carries the id above; a context value would add it twice.
        Context log_ctx = e.context().WithValue(std::string(kRequestIDKey), std::any());
        if (status >= 400) {
          attrs.push_back({"resp", logging::TextRef{sent ? sent->body : e.answer().body()}});
          log->Log(log_ctx, logging::Level::kError, "request/response failed", std::move(attrs));
        } else {
          log->Log(log_ctx, logging::Level::kInfo, "request/response", std::move(attrs));
        }
      });
    });
    ex.Next();
  };
}

namespace {

std::string_view ClientIPOf(const http::Request& req) {
  std::string_view xff = req.headers.Get("X-Forwarded-For");
  if (!xff.empty()) {
    std::string_view leftmost;
    bool all_ip = true;
    std::string_view rest = xff;
    bool first = true;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = text::TrimBlanks(rest.substr(0, comma));
      if (!http::IsIP(item)) {
        all_ip = false;
        break;
      }
      if (first) leftmost = item;
      first = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (all_ip) return leftmost;
  }
  std::string_view real = text::TrimBlanks(req.headers.Get("X-Real-IP"));
  if (http::IsIP(real)) return real;
  return req.remote_ip;
}

}  // namespace

}  // namespace brenvix::servertools
