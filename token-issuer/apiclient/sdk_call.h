// One product call through the SDK client's generic call path, seen as plain
// status, headers and body. Kept apart from the token path's record types.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace xrm {
class APIClient;
}

namespace brenvix::apiclient {

struct RawCall {
  std::string span_name;
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
};

struct RawOutcome {
  // Set when an answer arrived.
  std::optional<int> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<Error> err;
};

// An answer of 400 or more carries the SDK's error for it: the typed
// not-found error for a 404 with a JSON body, the product's default error
// body otherwise.
RawOutcome CallProduct(const xrm::APIClient& client, const Context& ctx, const RawCall& call);

std::string EscapePathSegment(const std::string& s);

}  // namespace brenvix::apiclient
