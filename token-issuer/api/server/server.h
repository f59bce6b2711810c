// The server side of the issue-token operation in the shape every
// OpenAPI-following route of the system has: a router adapter that binds
// the path parameters (ServerInterfaceWrapper), a strict adapter that
// decodes the body and writes answer objects (NewStrictHandler), the
// request and answer objects, and the route registration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/exchange.h"
#include "platform/http/router.h"
#include "token-issuer/api/models/answer.h"
#include "token-issuer/api/models/error_response.h"
#include "token-issuer/api/models/issue_request.h"
#include "token-issuer/api/routes/validator.h"

namespace brenvix::tokenissuer::api::server {

using routes::ErrorHandlerFunc;

inline constexpr std::string_view kIssueBVXTokenPath =
    "/v1/teams/:team_name/workloads/:connection_name/issue_token";
inline constexpr std::string_view kIssueBVXTokenOperationID = "IssueBVXToken";

// The router-level interface: the wrapper hands it the bound parameters.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual void IssueBVXToken(http::Exchange& ex, const std::string& team_name,
                             const std::string& connection_name) = 0;
};

using MiddlewareFunc = http::HandlerFunc;

struct ServerInterfaceWrapper {
  std::shared_ptr<ServerInterface> Handler;
  std::vector<MiddlewareFunc> HandlerMiddlewares;
  ErrorHandlerFunc ErrorHandler;

  // Binds "team_name" then "connection_name" (a failure goes to
  // ErrorHandler with status 400), runs the handler middlewares until one
  // aborts the chain, then calls the handler.
  void IssueBVXToken(http::Exchange& ex) const;
};

struct RouterServerOptions {
  std::string BaseURL;
  std::vector<MiddlewareFunc> Middlewares;
  // Missing: answers the status with {"msg": error text}.
  ErrorHandlerFunc ErrorHandler;
};

// Registers POST BaseURL + kIssueBVXTokenPath on `group`.
void RegisterHandlersWithOptions(http::RouterGroup& group, std::shared_ptr<ServerInterface> si,
                                 RouterServerOptions options);

struct IssueBVXTokenRequestObject {
  std::string TeamName;
  std::string ConnectionName;
  std::shared_ptr<const models::IssueRequest> Body;

  // The body's own check as an answer: a 400 with code 1002 and one body
  // cause, or nullptr when it passes. The strict adapter does not call it.
  std::unique_ptr<models::IssueBVXTokenResponseObject> Validate() const;
};

struct IssueBVXToken200ResponseHeaders {
  std::string RequestId;
};
struct IssueBVXToken400ResponseHeaders {
  std::string RequestId;
};

// Content-Type "application/json", "request-id", status 200, the body and
// a line feed.
struct IssueBVXToken200JSONResponse : models::IssueBVXTokenResponseObject {
  models::IssueResponse Body;
  IssueBVXToken200ResponseHeaders Headers;
  models::Answer VisitIssueBVXTokenResponse() const override;
};

// The same with status 400 and an ErrorResponse.
struct IssueBVXToken400JSONResponse : models::IssueBVXTokenResponseObject {
  models::ErrorResponse Body;
  IssueBVXToken400ResponseHeaders Headers;
  models::Answer VisitIssueBVXTokenResponse() const override;
};

using IssueBVXTokenResponsePtr = std::unique_ptr<models::IssueBVXTokenResponseObject>;

// Implemented by the token issuer. An error result is answered 500 by the
// error writer, except ErrWouldBlock (brenvix/blocking.h): called where
// waiting is not allowed, the handler would have had to wait, and the
// request is run again on the worker pool. An empty answer writes nothing.
class StrictServerInterface {
 public:
  virtual ~StrictServerInterface() = default;
  virtual Result<IssueBVXTokenResponsePtr> IssueBVXToken(
      const Context& ctx, const IssueBVXTokenRequestObject& request) = 0;
};

using StrictHandlerFunc = std::function<Result<IssueBVXTokenResponsePtr>(
    http::Exchange& ex, const IssueBVXTokenRequestObject& request)>;
using StrictMiddlewareFunc =
    std::function<StrictHandlerFunc(StrictHandlerFunc next, std::string_view operation_id)>;

// The strict adapter; the last middleware ends up outermost.
std::shared_ptr<ServerInterface> NewStrictHandler(std::shared_ptr<StrictServerInterface> ssi,
                                                  std::vector<StrictMiddlewareFunc> middlewares);

// What the service host calls to add the issue-token route to the group it
// prepared: the request validator over the issue-token document (every
// failure reported) as the group's step, then the route through the strict
// adapter over `handler`, with `on_error` as the binding-error answer.
std::function<void(http::RouterGroup& group, const ErrorHandlerFunc& on_error)> IssueTokenRoutes(
    std::shared_ptr<StrictServerInterface> handler);

// Unescapes a bound path value once more as a query component ("+" reads
// as a blank); fails on a malformed escape.
Result<std::string> BindPathParameter(std::string_view name, std::string_view value);

}  // namespace brenvix::tokenissuer::api::server
