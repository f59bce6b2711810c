/*
 * Carries a Conjur request from the router to the service and its answer back. ConjurRoutes loads
 * the document, puts the validator on the group and registers routes that share one
 * ServerInterfaceWrapper. The wrapper binds the parameters and calls StrictHandler, which packs
 * them into a request object, sends it type-erased through the operation's middleware chain to the
 * service, and lets Finish write the result. Binding failures go to ErrorHandler with 400, while
 * form and service failures are recorded on the exchange together with a status.
 */
#include "token-issuer/api/conjur_server/server.h"

#include <cstdio>
#include <cstdlib>

#include "platform/core/json_writer.h"
#include "token-issuer/api/conjur_server/auth.h"
#include "token-issuer/api/conjur_server/binding.h"
#include "token-issuer/api/conjur_server/openapi_document.h"
#include "token-issuer/api/models/answer.h"
#include "token-issuer/api/routes/wrapper.h"
#include "token-issuer/servertools/answer.h"

namespace brenvix::tokenissuer::api::conjur_server {
namespace {

Answer TextAnswer(const std::string& body) {
  Answer a;
  a.status = 200;
  a.headers.emplace_back("Content-Type", "text/plain");
  a.body = body;
  return a;
}

Answer ErrorBodyAnswer(int status, const cm::ErrorResponse& body) {
  return models::OperationJSONAnswer(status, models::ToJSON(body));
}

// The media type of a Content-Type value: the text before ";" or a blank.
std::string MediaTypeOf(std::string_view content_type) {
  // Without either character the position is npos and substr keeps the whole value; "text/plain;
  // charset=utf-8" becomes "text/plain".
  std::size_t end = content_type.find_first_of("; ");
  return std::string(content_type.substr(0, end));
}

// The name must be one of the ":name" segments of the route constants, because it is both looked
// up in the exchange and quoted in the error text.
Result<std::string> BindPath(http::Exchange& ex, std::string_view name) {
  auto v = BindPathParameter(name, ex.Param(name));
  if (!v) return Fail(Error::Wrapf(v.error(), "Invalid format for parameter {}", name));
  return v;
}

Result<std::optional<std::string>> BindHeader(const http::Request& req) {
  // The count failure reaches the error handler as it is.
  return BindAcceptEncoding(req);
}

// Writes what a strict operation returned: an error is left to the host's
// error writer (500), an answer object writes itself, a foreign value is a
// defect reported as 500.
template <typename Ptr, typename Visit>
void Finish(http::Exchange& ex, Result<std::any> outcome, Visit visit) {
  if (!outcome) {
    ex.AddError(outcome.error());
    ex.SetStatus(500);
    return;
  }
  // Erase turns a null response pointer into an empty any, so an operation that gave no answer
  // ends here with nothing written.
  if (!outcome->has_value()) return;
  // The pointer form of any_cast yields null on a mismatch instead of throwing. It matches the
  // exact type only: a middleware that makes its own answer must store the operation's
  // ...ResponsePtr, not a shared_ptr to a concrete answer class.
  const Ptr* answer = std::any_cast<Ptr>(&*outcome);
  if (!answer) {
    ex.AddError(Error::New("unexpected response type: {}", outcome->type().name()));
    ex.SetStatus(500);
    return;
  }
  // A middleware can still return an any that holds a null pointer, which Erase would have made
  // empty.
  if (!*answer) return;
  servertools::WriteAnswer(ex, visit(**answer));
}

// Stores the pointer under its static type, the one Finish later casts to. The service's return
// type has already turned a pointer to a concrete answer into that base pointer.
template <typename Ptr>
Result<std::any> Erase(Result<Ptr> r) {
  if (!r) return Fail(r.error());
  if (!*r) return std::any();
  return std::any(std::move(*r));
}

// Holds one chain per operation. The chains are composed once, in the constructor, so a middleware
// factory runs at construction and only the function it returned runs per request.
class StrictHandler : public ServerInterface {
 public:
  StrictHandler(std::shared_ptr<StrictServerInterface> ssi,
                std::vector<StrictMiddlewareFunc> middlewares)
      : ssi_(std::move(ssi)) {
    // Captures the shared pointer by copy, so the chain keeps the service alive by itself. The
    // reference cast avoids copying the request, and throws std::bad_any_cast if a middleware
    // passed on a different type.
    StrictHandlerFunc authn_jwt = [ssi = ssi_](http::Exchange& ex, const std::any& req) {
      return Erase(ssi->AuthenticateJWT(ex.context(),
                                        std::any_cast<const AuthenticateJWTRequestObject&>(req)));
    };
    StrictHandlerFunc authn = [ssi = ssi_](http::Exchange& ex, const std::any& req) {
      return Erase(
          ssi->Authenticate(ex.context(), std::any_cast<const AuthenticateRequestObject&>(req)));
    };
    StrictHandlerFunc secrets = [ssi = ssi_](http::Exchange& ex, const std::any& req) {
      return Erase(
          ssi->GetSecrets(ex.context(), std::any_cast<const GetSecretsRequestObject&>(req)));
    };
    StrictHandlerFunc secret = [ssi = ssi_](http::Exchange& ex, const std::any& req) {
      return Erase(ssi->GetSecret(ex.context(), std::any_cast<const GetSecretRequestObject&>(req)));
    };
    // Each pass wraps what the earlier ones built: with {a, b} an operation becomes b(a(op)), so b
    // sees the request first and the result last.
    for (const StrictMiddlewareFunc& m : middlewares) {
      authn_jwt = m(std::move(authn_jwt), "AuthenticateJWT");
      authn = m(std::move(authn), "Authenticate");
      secrets = m(std::move(secrets), "GetSecrets");
      secret = m(std::move(secret), "GetSecret");
    }
    authn_jwt_ = std::move(authn_jwt);
    authn_ = std::move(authn);
    secrets_ = std::move(secrets);
    secret_ = std::move(secret);
  }

  void Authenticate(http::Exchange& ex, const std::string& account, const std::string& login,
                    cm::AuthenticateParams params) override {
    AuthenticateRequestObject request;
    request.Account = account;
    request.Login = login;
    request.Params = std::move(params);
    request.ContentType = MediaTypeOf(ex.request().headers.Get("Content-Type"));
    // The reader holds a plain pointer into the exchange and reads only when the service asks. It
    // may be called only while the exchange lives, so a service must not keep it for later.
    const http::Request* req = &ex.request();
    request.Body = [req]() -> Result<std::string> {
      auto body = req->ReadBody();
      if (!body) return Fail(body.error());
      return std::string(*body);
    };
    Finish<AuthenticateResponsePtr>(
        ex, authn_(ex, std::any(std::move(request))),
        [](const cm::AuthenticateResponseObject& a) { return a.VisitAuthenticateResponse(); });
  }

  void AuthenticateJWT(http::Exchange& ex, const std::string& service_id,
                       const std::string& account, const std::string& login,
                       cm::AuthenticateJWTParams params) override {
    AuthenticateJWTRequestObject request;
    request.ServiceId = service_id;
    request.Account = account;
    request.Login = login;
    request.Params = std::move(params);

    // Unlike in Authenticate, the body is read and parsed before the chain is entered: a malformed
    // pair answers 400 and neither middleware nor service sees the request.
    auto form = ParseForm(ex.request());
    if (!form) {
      ex.AddError(form.error());
      ex.SetStatus(400);
      return;
    }
    auto body = std::make_shared<cm::AuthenticateJWTFormdataRequestBody>();
    // The first "jwt" wins, and body values come before query values: body "jwt=a&jwt=b" with
    // query "jwt=c" gives "a". When there is none, the service still gets a non-null Body whose
    // Jwt has its default value.
    for (const auto& [k, v] : *form) {
      if (k == "jwt") {
        body->Jwt = v;
        break;
      }
    }
    request.Body = std::move(body);
    Finish<AuthenticateJWTResponsePtr>(ex, authn_jwt_(ex, std::any(std::move(request))),
                                       [](const cm::AuthenticateJWTResponseObject& a) {
                                         return a.VisitAuthenticateJWTResponse();
                                       });
  }

  void GetSecret(http::Exchange& ex, const std::string& account, const cm::Kind& kind,
                 const std::string& identifier, cm::GetSecretParams params) override {
    // Aggregate initialisation follows the declaration order of the struct. Account and Identifier
    // are both strings, so swapping them there would mix up the values without a compile error.
    GetSecretRequestObject request{account, kind, identifier, std::move(params)};
    Finish<GetSecretResponsePtr>(
        ex, secret_(ex, std::any(std::move(request))),
        [](const cm::GetSecretResponseObject& a) { return a.VisitGetSecretResponse(); });
  }

  void GetSecrets(http::Exchange& ex, cm::GetSecretsParams params) override {
    GetSecretsRequestObject request{std::move(params)};
    Finish<GetSecretsResponsePtr>(
        ex, secrets_(ex, std::any(std::move(request))),
        [](const cm::GetSecretsResponseObject& a) { return a.VisitGetSecretsResponse(); });
  }

 private:
  // The url-encoded body's values, then the query string's; the first
  // malformed pair of either fails the whole form.
  static Result<QueryValues> ParseForm(const http::Request& req) {
    QueryValues values;
    std::optional<Error> failure;
    // With another media type the body is left unread and the form consists of the query string
    // alone.
    if (MediaTypeOf(req.headers.Get("Content-Type")) == "application/x-www-form-urlencoded") {
      auto raw = req.ReadBody();
      if (!raw) return Fail(raw.error());
      values = ParseQuery(*raw, &failure);
    }
    // After a body failure the query is parsed without a failure slot, so the body's error stays
    // the one reported.
    QueryValues query = ParseQuery(req.raw_query, failure ? nullptr : &failure);
    if (failure) return Fail(*failure);
    for (auto& kv : query) values.push_back(std::move(kv));
    return values;
  }

  std::shared_ptr<StrictServerInterface> ssi_;
  StrictHandlerFunc authn_jwt_;
  StrictHandlerFunc authn_;
  StrictHandlerFunc secrets_;
  StrictHandlerFunc secret_;
};

}  // namespace

Answer AuthenticateJWT200TextResponse::VisitAuthenticateJWTResponse() const {
  return TextAnswer(Body);
}
Answer Authenticate200TextResponse::VisitAuthenticateResponse() const { return TextAnswer(Body); }
Answer GetSecret200TextResponse::VisitGetSecretResponse() const { return TextAnswer(Body); }

Answer AuthenticateJWT401JSONResponse::VisitAuthenticateJWTResponse() const {
  return ErrorBodyAnswer(401, Body);
}
Answer AuthenticateJWT404JSONResponse::VisitAuthenticateJWTResponse() const {
  return ErrorBodyAnswer(404, Body);
}
Answer Authenticate401JSONResponse::VisitAuthenticateResponse() const {
  return ErrorBodyAnswer(401, Body);
}
Answer Authenticate404JSONResponse::VisitAuthenticateResponse() const {
  return ErrorBodyAnswer(404, Body);
}

Answer GetSecrets200JSONResponse::VisitGetSecretsResponse() const {
  json::Writer w;
  w.BeginObject();
  // An empty map leaves the object empty rather than skipping it, so the caller still receives
  // valid JSON.
  for (const auto& [k, v] : Body) w.Key(k).String(v);
  w.EndObject();
  return models::OperationJSONAnswer(200, std::move(w).str());
}

void ServerInterfaceWrapper::AuthenticateJWT(http::Exchange& ex) const {
  auto service_id = BindPath(ex, "service_id");
  if (!service_id) return ErrorHandler(ex, service_id.error(), 400);
  auto account = BindPath(ex, "account");
  if (!account) return ErrorHandler(ex, account.error(), 400);
  auto login = BindPath(ex, "login");
  if (!login) return ErrorHandler(ex, login.error(), 400);
  auto accept = BindHeader(ex.request());
  if (!accept) return ErrorHandler(ex, accept.error(), 400);
  // False means that a middleware aborted the chain; the handler is then not called. Binding comes
  // first, so middlewares run only for requests whose parameters were all bound.
  if (!routes::RunHandlerMiddlewares(HandlerMiddlewares, ex)) return;
  Handler->AuthenticateJWT(ex, *service_id, *account, *login,
                           cm::AuthenticateJWTParams{std::move(*accept)});
}

void ServerInterfaceWrapper::Authenticate(http::Exchange& ex) const {
  auto account = BindPath(ex, "account");
  if (!account) return ErrorHandler(ex, account.error(), 400);
  auto login = BindPath(ex, "login");
  if (!login) return ErrorHandler(ex, login.error(), 400);
  auto accept = BindHeader(ex.request());
  if (!accept) return ErrorHandler(ex, accept.error(), 400);
  if (!routes::RunHandlerMiddlewares(HandlerMiddlewares, ex)) return;
  Handler->Authenticate(ex, *account, *login, cm::AuthenticateParams{std::move(*accept)});
}

void ServerInterfaceWrapper::GetSecrets(http::Exchange& ex) const {
  // No failure slot is passed, unlike in ParseForm, so a malformed pair is not reported as an
  // error of its own here.
  QueryValues query = ParseQuery(ex.request().raw_query);
  auto ids = BindVariableIds(query);
  if (!ids) return ErrorHandler(ex, ids.error(), 400);
  auto accept = BindHeader(ex.request());
  if (!accept) return ErrorHandler(ex, accept.error(), 400);
  if (!routes::RunHandlerMiddlewares(HandlerMiddlewares, ex)) return;
  Handler->GetSecrets(ex, cm::GetSecretsParams{std::move(*ids), std::move(*accept)});
}

void ServerInterfaceWrapper::GetSecret(http::Exchange& ex) const {
  auto account = BindPath(ex, "account");
  if (!account) return ErrorHandler(ex, account.error(), 400);
  auto kind = BindPath(ex, "kind");
  if (!kind) return ErrorHandler(ex, kind.error(), 400);
  auto identifier = BindPath(ex, "identifier");
  if (!identifier) return ErrorHandler(ex, identifier.error(), 400);
  // This operation binds no Accept-Encoding; its only optional input is the version, which stays
  // unset when the query has none.
  auto version = BindVersion(ParseQuery(ex.request().raw_query));
  if (!version) return ErrorHandler(ex, version.error(), 400);
  if (!routes::RunHandlerMiddlewares(HandlerMiddlewares, ex)) return;
  Handler->GetSecret(ex, *account, *kind, *identifier, cm::GetSecretParams{*version});
}

void RegisterHandlersWithOptions(http::RouterGroup& group, std::shared_ptr<ServerInterface> si,
                                 ServerOptions options) {
  // The four lambdas share this immutable wrapper, which lives as long as one of the routes does.
  // OrMessageErrorHandler stands in for a missing handler, so the wrapper calls ErrorHandler
  // without testing it.
  auto wrapper = std::make_shared<const ServerInterfaceWrapper>(
      ServerInterfaceWrapper{std::move(si), std::move(options.HandlerMiddlewares),
                             routes::OrMessageErrorHandler(std::move(options.ErrorHandler))});
  // Still intact here: only the middlewares and the error handler were moved out of the options
  // above.
  const std::string& base = options.BasePath;
  group.POST(base + std::string(kAuthenticateJWTPath),
             [wrapper](http::Exchange& ex) { wrapper->AuthenticateJWT(ex); });
  group.POST(base + std::string(kAuthenticatePath),
             [wrapper](http::Exchange& ex) { wrapper->Authenticate(ex); });
  group.GET(base + std::string(kGetSecretsPath),
            [wrapper](http::Exchange& ex) { wrapper->GetSecrets(ex); });
  group.GET(base + std::string(kGetSecretPath),
            [wrapper](http::Exchange& ex) { wrapper->GetSecret(ex); });
}

std::shared_ptr<ServerInterface> NewStrictHandler(std::shared_ptr<StrictServerInterface> ssi,
                                                  std::vector<StrictMiddlewareFunc> middlewares) {
  return std::make_shared<StrictHandler>(std::move(ssi), std::move(middlewares));
}

std::function<void(http::RouterGroup& group, const ErrorHandlerFunc& on_error)> ConjurRoutes(
    std::shared_ptr<StrictServerInterface> service) {
  // Loading waits until the host calls this function. The service is captured by copy, so the
  // function may outlive the caller's pointer.
  return [service](http::RouterGroup& group, const ErrorHandlerFunc& on_error) {
    auto doc = ConjurDocument().Load();
    if (!doc) {
      // A program built with a broken document must not serve at all.
      std::fputs("panic: conjur mimic swagger is not available\n", stderr);
      // std::_Exit is not required to flush streams, so the message is flushed by hand first.
      std::fflush(stderr);
      std::_Exit(2);
    }
    auto opts = std::make_shared<routes::ValidationOptions>();
    opts->ErrorHandler = on_error;
    opts->Options.multi_error = true;
    opts->Options.authentication = ConjurAuthenticationFunc();
    // Added ahead of the routes, so that binding deals only with requests the document accepts.
    group.Use(routes::RequestValidator(*doc, opts));
    // BasePath stays empty, which leaves the paths relative to the group's own prefix.
    ServerOptions o;
    o.ErrorHandler = on_error;
    RegisterHandlersWithOptions(group, NewStrictHandler(service, {}), std::move(o));
  };
}

}  // namespace brenvix::tokenissuer::api::conjur_server
