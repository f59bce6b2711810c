/*
 * Turns a POST on the issue-token path into one call of the supplied handler and writes what comes
 * back. A request passes the group's validator, then the wrapper that binds the path values, then
 * the strict adapter, which decodes the body, runs the middleware chain and writes the answer
 * object. Each stage can end the request, so the handler only sees bound names and a decoded body.
 * The route starts without leave to wait; a would-block error must leave the exchange unanswered
 * so that the request can run again on the worker pool.
 */
#include "token-issuer/api/server/server.h"

#include "platform/core/blocking.h"
#include "token-issuer/api/models/error_code.h"
#include "token-issuer/api/routes/wrapper.h"
#include "token-issuer/api/server/openapi_document.h"
#include "token-issuer/servertools/answer.h"

namespace brenvix::tokenissuer::api::server {
namespace {

// Appends the header even when the id is empty, so an answer object whose Headers were never
// filled still carries a blank request-id.
models::Answer WithRequestID(models::Answer a, const std::string& request_id) {
  a.headers.emplace_back("request-id", request_id);
  return a;
}

class StrictHandler : public ServerInterface {
 public:
  StrictHandler(std::shared_ptr<StrictServerInterface> ssi,
                std::vector<StrictMiddlewareFunc> middlewares)
      : ssi_(std::move(ssi)) {
    // The innermost step holds its own shared pointer to the implementation, so the chain never
    // refers back to this StrictHandler.
    StrictHandlerFunc h = [ssi = ssi_](http::Exchange& ex, const IssueBVXTokenRequestObject& req) {
      return ssi->IssueBVXToken(ex.context(), req);
    };
    // Each pass moves the chain built so far into the next middleware; with an empty list the
    // plain call above is the whole chain.
    for (const StrictMiddlewareFunc& m : middlewares)
      h = m(std::move(h), kIssueBVXTokenOperationID);
    handler_ = std::move(h);
  }

  void IssueBVXToken(http::Exchange& ex, const std::string& team_name,
                     const std::string& connection_name) override {
    // Body stays null until decoding succeeds; no middleware or handler runs before it is set.
    IssueBVXTokenRequestObject request{team_name, connection_name, nullptr};
    // A body already parsed for this exchange is reused, and the raw bytes are read only when
    // there is none. Read, parse and decode failures all come out as one error result.
    Result<models::IssueRequest> body = [&ex]() -> Result<models::IssueRequest> {
      if (auto parsed = routes::ParsedBodyFrom(ex)) return models::DecodeIssueRequest(*parsed);
      auto raw = ex.request().ReadBody();
      if (!raw) return Fail(raw.error());
      return models::ParseIssueRequest(*raw);
    }();
    // The error is attached to the exchange and no body is written here; the handler chain is not
    // entered.
    if (!body) {
      ex.SetStatus(400);
      ex.AddError(body.error());
      return;
    }
    request.Body = std::make_shared<const models::IssueRequest>(std::move(*body));

    // The pointer to const lets the chain share one decoded body without any step changing it for
    // the next.
    Result<IssueBVXTokenResponsePtr> answer = handler_(ex, request);
    if (!answer) {
      // Run inline, the handler met something it would have to wait for.
      if (IsWouldBlock(answer.error())) {
        ex.RequestWorkerPool();
        return;
      }
      ex.SetStatus(500);
      ex.AddError(answer.error());
      return;
    }
    // A successful result may hold a null pointer; returning here also keeps the next line from
    // dereferencing it.
    if (!*answer) return;
    servertools::WriteAnswer(ex, (*answer)->VisitIssueBVXTokenResponse());
  }

 private:
  std::shared_ptr<StrictServerInterface> ssi_;
  StrictHandlerFunc handler_;
};

}  // namespace

// The router has decoded the value once already, so a client's "%2541" arrives as "%41" and leaves
// as "A". The name is used only in the error text.
Result<std::string> BindPathParameter(std::string_view name, std::string_view value) {
  auto unescaped = routes::QueryUnescape(value);
  if (!unescaped) {
    return Fail(Error::Wrapf(unescaped.error(), "error unescaping path parameter '{}'", name));
  }
  return unescaped;
}

// The team name is bound first, so when both values are malformed only the team name is reported.
void ServerInterfaceWrapper::IssueBVXToken(http::Exchange& ex) const {
  auto team = BindPathParameter("team_name", ex.Param("team_name"));
  if (!team) {
    ErrorHandler(ex, Error::Wrap("Invalid format for parameter team_name", team.error()), 400);
    return;
  }
  auto conn = BindPathParameter("connection_name", ex.Param("connection_name"));
  if (!conn) {
    ErrorHandler(ex, Error::Wrap("Invalid format for parameter connection_name", conn.error()),
                 400);
    return;
  }
  // Middlewares run after both values are bound, so a malformed path is answered 400 before any of
  // them acts.
  if (!routes::RunHandlerMiddlewares(HandlerMiddlewares, ex)) return;
  Handler->IssueBVXToken(ex, *team, *conn);
}

void RegisterHandlersWithOptions(http::RouterGroup& group, std::shared_ptr<ServerInterface> si,
                                 RouterServerOptions options) {
  // The route's lambda shares ownership of this wrapper, which keeps the handler and middlewares
  // alive as long as the route.
  auto wrapper = std::make_shared<const ServerInterfaceWrapper>(
      ServerInterfaceWrapper{std::move(si), std::move(options.Middlewares),
                             routes::OrMessageErrorHandler(std::move(options.ErrorHandler))});
  // The handler decides per request: inline while everything it needs is
  // cached and fresh, else on the worker pool.
  group.POST(
      options.BaseURL + std::string(kIssueBVXTokenPath),
      [wrapper](http::Exchange& ex) { wrapper->IssueBVXToken(ex); },
      http::RouteOptions{.non_blocking = true});
}

// Headers is left at its default, so the returned 400 carries an empty request-id when it is
// visited.
std::unique_ptr<models::IssueBVXTokenResponseObject> IssueBVXTokenRequestObject::Validate() const {
  Status st = models::Validate(Body.get());
  if (st) return nullptr;
  auto answer = std::make_unique<IssueBVXToken400JSONResponse>();
  answer->Body = models::kRequestValidationFailed.ErrorResponse(
      {models::NewErrorCause(st.error(), models::kLocationBody)});
  return answer;
}

models::Answer IssueBVXToken200JSONResponse::VisitIssueBVXTokenResponse() const {
  return WithRequestID(models::OperationJSONAnswer(200, models::ToJSON(Body)), Headers.RequestId);
}

models::Answer IssueBVXToken400JSONResponse::VisitIssueBVXTokenResponse() const {
  return WithRequestID(models::OperationJSONAnswer(400, models::ToJSON(Body)), Headers.RequestId);
}

std::function<void(http::RouterGroup& group, const ErrorHandlerFunc& on_error)> IssueTokenRoutes(
    std::shared_ptr<StrictServerInterface> handler) {
  return [handler](http::RouterGroup& group, const ErrorHandlerFunc& on_error) {
    auto opts = std::make_shared<routes::ValidationOptions>();
    opts->Options.multi_error = true;
    // The same error writer serves validation failures here and binding failures in the route
    // options below.
    opts->ErrorHandler = on_error;
    group.Use(routes::RequestValidator(IssueTokenDocument().Loaded(), opts));
    RouterServerOptions o;
    o.ErrorHandler = on_error;
    RegisterHandlersWithOptions(group, NewStrictHandler(handler, {}), std::move(o));
  };
}

std::shared_ptr<ServerInterface> NewStrictHandler(std::shared_ptr<StrictServerInterface> ssi,
                                                  std::vector<StrictMiddlewareFunc> middlewares) {
  return std::make_shared<StrictHandler>(std::move(ssi), std::move(middlewares));
}

}  // namespace brenvix::tokenissuer::api::server
