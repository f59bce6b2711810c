#include <chrono>

#include "platform/core/text.h"
#include "platform/http/url.h"
#include "token-issuer/servertools/middleware.h"

namespace brenvix::servertools {

std::string ClientIP(const http::Request& req) {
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
    if (all_ip) return std::string(leftmost);
  }
  std::string_view real = text::TrimBlanks(req.headers.Get("X-Real-IP"));
  if (http::IsIP(real)) return std::string(real);
  return req.remote_ip;
}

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
    // Logged once the request has finished, from the answer as it goes out:
    // after a time-out that is the time-out answer, and the handlers' late
    // one is never looked at.
    const auto* timeout_writer = dynamic_cast<const SentAnswerSource*>(ex.writer_ptr().get());
    ex.Defer([shared, entry, timeout_writer](http::Exchange& e) {
      // The chain ran once more on the worker pool, which logs it there.
      if (e.WorkerPoolRequested()) return;
      const http::Request& r = e.request();
      std::optional<SentAnswer> sent;
      if (timeout_writer) sent = timeout_writer->Sent();
      int status = sent ? sent->status : e.writer().Status();
      Duration latency = std::chrono::steady_clock::now() - entry;
      std::string path = r.path;
      if (!r.raw_query.empty()) {
        path += '?';
        path += r.raw_query;
      }
      std::vector<logging::Attr> attrs{
          {"status", status},   {"latency", latency},
          {"method", r.method}, {"path", std::move(path)},
          {"ip", ClientIP(r)},  {"request-id", e.GetString(kRequestIDKey)},
      };
      // The line carries the id above; a context value would add it twice.
      Context log_ctx = e.context().WithValue(std::string(kRequestIDKey), std::any());
      if (status >= 400) {
        attrs.push_back({"resp", sent ? std::move(sent->body) : e.answer().body()});
        shared->Log(log_ctx, logging::Level::kError, "request/response failed", std::move(attrs));
      } else {
        shared->Log(log_ctx, logging::Level::kInfo, "request/response", std::move(attrs));
      }
    });
    ex.Next();
  };
}

}  // namespace brenvix::servertools
