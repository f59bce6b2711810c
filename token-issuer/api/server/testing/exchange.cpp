/*
 * Builds an exchange from a test request, has the router serve it, then copies the status,
 * headers, body and attached errors into a result that outlives the exchange.
 */
#include "token-issuer/api/server/testing/exchange.h"

#include "platform/http/url.h"

namespace brenvix::tokenissuer::api::server::testing {
Served Serve(const http::Router& router, const TestRequest& req) {
  auto request = std::make_shared<http::Request>();
  request->method = req.method;
  request->target = req.target;
  // A target that does not parse leaves path, raw path and query at their defaults, and the
  // request is still served.
  if (auto t = http::ParseTarget(req.target)) {
    request->path = t->path;
    request->raw_path = t->raw_path;
    request->raw_query = t->raw_query;
  }
  for (const auto& [k, v] : req.headers) request->headers.Add(k, v);
  if (req.body) request->body = *req.body;
  request->body_limit = req.body_limit;
  auto ex = std::make_shared<http::Exchange>(request, req.ctx, nullptr /* no step here needs the server's runtime */);
  router.Serve(*ex);
  Served out;
  out.status = ex->answer().Status();
  out.headers = ex->answer().headers();
  out.body = ex->answer().body();
  out.errors = ex->errors();
  return out;
}

}  // namespace brenvix::tokenissuer::api::server::testing
