#include <chrono>

#include "platform/http/url.h"
#include "token-issuer/servertools/middleware.h"

namespace brenvix::servertools {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::size_t ResponseBodyWriter::Write(std::string_view data) {
  std::size_t n = inner().Write(data);
  // Only a failed answer's body is logged; a successful one (a token) is
  // not copied at all. The status is settled once the first byte is out.
  if (Status() >= 400) body_.append(data);
  return n;
}

std::string ClientIP(const http::Request& req) {
  std::string_view xff = req.headers.Get("X-Forwarded-For");
  if (!xff.empty()) {
    std::string_view leftmost;
    bool all_ip = true;
    std::string_view rest = xff;
    bool first = true;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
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
  std::string_view real = Trim(req.headers.Get("X-Real-IP"));
  if (http::IsIP(real)) return std::string(real);
  return req.remote_ip;
}

http::HandlerFunc LoggerMiddleware(logging::Logger logger, bool skip_health_checks) {
  return [logger = std::move(logger), skip_health_checks](http::Exchange& ex) {
    auto entry = std::chrono::steady_clock::now();
    const http::Request& req = ex.request();
    std::string path = req.path;
    if (!req.raw_query.empty()) path += "?" + req.raw_query;
    if (skip_health_checks && (path == "/ready" || path == "/alive")) {
      ex.Next();
      return;
    }
    auto capture = std::make_shared<ResponseBodyWriter>(ex.writer_ptr());
    ex.SetWriter(capture);
    ex.Next();

    int status = ex.writer().Status();
    Duration latency = std::chrono::steady_clock::now() - entry;
    std::vector<logging::Attr> attrs{
        {"status", status},     {"latency", latency},
        {"method", req.method}, {"path", std::move(path)},
        {"ip", ClientIP(req)},  {"request-id", ex.GetString(kRequestIDKey)},
    };
    // The line carries the id above; a context value would add it twice.
    Context log_ctx = ex.context().WithValue(std::string(kRequestIDKey), std::any());
    if (status >= 400) {
      attrs.push_back({"resp", capture->body()});
      logger.Log(log_ctx, logging::Level::kError, "request/response failed", std::move(attrs));
    } else {
      logger.Log(log_ctx, logging::Level::kInfo, "request/response", std::move(attrs));
    }
  };
}

}  // namespace brenvix::servertools
