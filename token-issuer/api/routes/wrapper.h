// What the router adapters (ServerInterfaceWrapper) of the OpenAPI-shaped
// servers share: unescaping a parameter value, running the handler
// middlewares, and the answer to a binding failure when the caller set none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/exchange.h"
#include "token-issuer/api/routes/validator.h"

namespace brenvix::tokenissuer::api::routes {

// "+" as a blank, "%XY" as that byte; a "%" not followed by two hex digits
// fails with `invalid URL escape "%.."`.
Result<std::string> QueryUnescape(std::string_view s);

// Runs `middlewares` in order; false when one of them aborted the chain.
bool RunHandlerMiddlewares(const std::vector<http::HandlerFunc>& middlewares, http::Exchange& ex);

// `handler`, or when it is empty one that answers the status with
// {"msg": error text}.
ErrorHandlerFunc OrMessageErrorHandler(ErrorHandlerFunc handler);

}  // namespace brenvix::tokenissuer::api::routes
