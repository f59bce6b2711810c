// Runs one request through a router in memory, for tests of route steps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/exchange.h"
#include "platform/http/router.h"

namespace brenvix::tokenissuer::api::server::testing {

struct Served {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::vector<Error> errors;  // errors handlers attached to the exchange
};

struct TestRequest {
  std::string method = "POST";
  std::string target;  // escaped, as a client sends it
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::int64_t> body_limit;
  Context ctx = Context::Background();
};

Served Serve(const http::Router& router, const TestRequest& req);

}  // namespace brenvix::tokenissuer::api::server::testing
