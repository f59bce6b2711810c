// Validation of one request against the operation the router found for it:
// security requirements (through the caller's authentication hook), the
// path, query, header and cookie parameters, then the request body.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/json_reader.h"
#include "platform/openapi/document.h"
#include "platform/openapi/router.h"

namespace brenvix::openapi {

// The request as the validator sees it; the callers adapt their own request
// type to it.
struct RequestInput {
  std::string_view method;
  std::string_view path;       // escapes decoded
  std::string_view raw_query;  // without "?"
  // The header fields in order; names compare without regard to case.
  std::span<const std::pair<std::string, std::string>> headers;
  // The whole body, which must stay valid until validation returns;
  // nullptr means no body. A failure (a size limit, say) is reported as the
  // body's failure, with the error kept inside.
  std::function<Result<std::string_view>()> read_body;
  // When set, receives the JSON body as parsed for validation (once it has
  // passed), so that the handler need not parse it again.
  json::Value* parsed_body = nullptr;
};

struct AuthenticationInput {
  const RequestInput& request;
  const Route& route;
  std::string_view scheme_name;
  const SecurityScheme& scheme;
  const std::vector<std::string>& scopes;
};

// Decides one security scheme of a requirement; a failure names why.
using AuthenticationFunc = std::function<Status(const Context&, const AuthenticationInput&)>;

struct Options {
  // Report every failing requirement, parameter and body value (as one
  // MultiError) instead of the first failure only.
  bool multi_error = false;
  bool exclude_request_body = false;
  // Without one, any security requirement fails with "missing AuthenticationFunc".
  AuthenticationFunc authentication;
};

inline constexpr std::string_view kMissingAuthenticationFunc = "missing AuthenticationFunc";
// The inner text of a body that is not JSON while its media type says it is.
inline constexpr std::string_view kInvalidJSONBody = "body is not valid JSON";

// nothing when the request passes. In multi-error mode the failure is a
// MultiError of RequestErrors (and a SecurityRequirementsError), each
// RequestError holding a MultiError of its SchemaErrors.
Status ValidateRequest(const Context& ctx, const RequestInput& input, const Route& route,
                       const Options& options);

// Checks one value against a schema. In multi-error mode every failure is
// collected and the result is always a MultiError; otherwise it is the
// first SchemaError.
Status ValidateValue(const Schema& schema, const json::Value& value, bool multi_error);

}  // namespace brenvix::openapi
