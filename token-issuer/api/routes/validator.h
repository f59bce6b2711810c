// The request validator of every route group guarded by an OpenAPI
// document: a router step that checks each request against the document
// before the route's handler runs, and answers a failure with the
// issue-token API's error codes.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/exchange.h"
#include "platform/openapi/document.h"
#include "platform/openapi/router.h"
#include "platform/openapi/validate.h"
#include "token-issuer/api/models/error_response.h"

namespace brenvix::tokenissuer::api::routes {

using ErrorHandlerFunc = std::function<void(http::Exchange&, const Error&, int status)>;

// Keys of the validation context: the router context (an http::Exchange*)
// and the options' UserData. Authentication hooks find them there.
inline constexpr std::string_view kRouterContextKey = "brenvix/openapi/router-context";
inline constexpr std::string_view kUserDataKey = "brenvix/openapi/user-data";
// Where the validator leaves the JSON body it parsed, in the request's store.
inline constexpr std::string_view kParsedBodyKey = "brenvix/openapi/parsed-body";

struct ValidationOptions {
  ErrorHandlerFunc ErrorHandler;  // kept for callers; the validator answers itself
  openapi::Options Options;       // multi-error mode, authentication hook
  std::any UserData;
};

// The exchange a validation context was made for, or nullptr.
http::Exchange* RouterContextFrom(const Context& ctx);

// The router step. Builds the OpenAPI router over `doc` at once; a document
// it cannot route stops the process (a defect found at start-up). Then, per
// request: no failure -> the chain goes on; a body beyond the size limit ->
// code 1004 (413); no operation -> code 1001 (404); anything else -> code
// 1002 (400) with GetErrorCauses. Each failure answer stops the chain.
http::HandlerFunc RequestValidator(std::shared_ptr<const openapi::Document> doc,
                                   std::shared_ptr<const ValidationOptions> options = nullptr);

// Finds the request's operation ("error validating route: ..." or the route
// error's reason on failure) and validates the request. The path
// parameters come from the matched route of the router, as earlier steps
// left them (the team name lower-cased).
Status ValidateRequestFromContext(http::Exchange& ex, const openapi::Router& router,
                                  const ValidationOptions* options);

// The JSON body as the validator parsed it, or nullptr. The exchange's store
// keeps it: the pointer holds while no other value is stored.
const json::Value* ParsedBodyFrom(const http::Exchange& ex);

// One located cause per failure: multi-errors are flattened, request errors
// go through ErrCausesFromRequestErr, anything else is one cause with its
// text on one line.
std::vector<models::ErrorCause> GetErrorCauses(const std::optional<Error>& err);
std::vector<models::ErrorCause> ErrCausesFromRequestErr(const Error& request_error);

// Carriage returns, line feeds and tabs each become one blank.
std::string RemoveAllNewLinesAndTabs(std::string_view text);

}  // namespace brenvix::tokenissuer::api::routes
