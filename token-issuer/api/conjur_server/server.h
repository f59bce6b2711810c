// The Conjur-compatible routes in the shape every OpenAPI-following route
// of the system has: a router adapter that binds path, query and header
// parameters (ServerInterfaceWrapper), a strict adapter that builds request
// objects, calls the service and writes its answer objects
// (NewStrictHandler), and the route registration under "/conjur".
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/exchange.h"
#include "platform/http/router.h"
#include "token-issuer/api/conjur_models/answer.h"
#include "token-issuer/api/conjur_models/api_error.h"
#include "token-issuer/api/conjur_models/params.h"
#include "token-issuer/api/routes/validator.h"

namespace brenvix::tokenissuer::api::conjur_server {

namespace cm = conjur_models;
using routes::ErrorHandlerFunc;

inline constexpr std::string_view kAuthenticateJWTPath =
    "/authn-jwt/:service_id/:account/:login/authenticate";
inline constexpr std::string_view kAuthenticatePath = "/authn/:account/:login/authenticate";
inline constexpr std::string_view kGetSecretsPath = "/secrets";
inline constexpr std::string_view kGetSecretPath = "/secrets/:account/:kind/:identifier";

// ---- Request objects -------------------------------------------------------

struct AuthenticateJWTRequestObject {
  std::string ServiceId;
  std::string Account;
  std::string Login;
  cm::AuthenticateJWTParams Params;
  std::shared_ptr<const cm::AuthenticateJWTFormdataRequestBody> Body;
};

// Reads the whole request body (it may fail, past the size limit).
using BodyReader = std::function<Result<std::string>()>;

struct AuthenticateRequestObject {
  std::string Account;
  std::string Login;
  cm::AuthenticateParams Params;
  std::string ContentType;  // the media type, cut before ";" or a blank
  BodyReader Body;          // unset when there is no body
};

struct GetSecretsRequestObject {
  cm::GetSecretsParams Params;
};

struct GetSecretRequestObject {
  std::string Account;
  cm::Kind Kind;
  std::string Identifier;
  cm::GetSecretParams Params;
};

// ---- Answer objects --------------------------------------------------------

using cm::Answer;

// "Content-Type" "text/plain", status 200, the text exactly.
struct AuthenticateJWT200TextResponse final : cm::AuthenticateJWTResponseObject {
  std::string Body;
  explicit AuthenticateJWT200TextResponse(std::string body) : Body(std::move(body)) {}
  Answer VisitAuthenticateJWTResponse() const override;
};
struct Authenticate200TextResponse final : cm::AuthenticateResponseObject {
  std::string Body;
  explicit Authenticate200TextResponse(std::string body) : Body(std::move(body)) {}
  Answer VisitAuthenticateResponse() const override;
};
struct GetSecret200TextResponse final : cm::GetSecretResponseObject {
  std::string Body;
  explicit GetSecret200TextResponse(std::string body) : Body(std::move(body)) {}
  Answer VisitGetSecretResponse() const override;
};

// "Content-Type" "application/json", the fixed status, the error body and
// a line feed.
struct AuthenticateJWT401JSONResponse final : cm::AuthenticateJWTResponseObject {
  cm::ErrorResponse Body;
  explicit AuthenticateJWT401JSONResponse(cm::ErrorResponse body) : Body(std::move(body)) {}
  Answer VisitAuthenticateJWTResponse() const override;
};
struct AuthenticateJWT404JSONResponse final : cm::AuthenticateJWTResponseObject {
  cm::ErrorResponse Body;
  explicit AuthenticateJWT404JSONResponse(cm::ErrorResponse body) : Body(std::move(body)) {}
  Answer VisitAuthenticateJWTResponse() const override;
};
struct Authenticate401JSONResponse final : cm::AuthenticateResponseObject {
  cm::ErrorResponse Body;
  explicit Authenticate401JSONResponse(cm::ErrorResponse body) : Body(std::move(body)) {}
  Answer VisitAuthenticateResponse() const override;
};
struct Authenticate404JSONResponse final : cm::AuthenticateResponseObject {
  cm::ErrorResponse Body;
  explicit Authenticate404JSONResponse(cm::ErrorResponse body) : Body(std::move(body)) {}
  Answer VisitAuthenticateResponse() const override;
};

// "Content-Type" "application/json", status 200, the map as one JSON
// object with its keys in ascending byte order, and a line feed.
struct GetSecrets200JSONResponse final : cm::GetSecretsResponseObject {
  std::map<std::string, std::string> Body;
  explicit GetSecrets200JSONResponse(std::map<std::string, std::string> body)
      : Body(std::move(body)) {}
  Answer VisitGetSecretsResponse() const override;
};

using AuthenticateJWTResponsePtr = std::shared_ptr<const cm::AuthenticateJWTResponseObject>;
using AuthenticateResponsePtr = std::shared_ptr<const cm::AuthenticateResponseObject>;
using GetSecretsResponsePtr = std::shared_ptr<const cm::GetSecretsResponseObject>;
using GetSecretResponsePtr = std::shared_ptr<const cm::GetSecretResponseObject>;

// ---- Handler interfaces ----------------------------------------------------

// The router-level interface: the wrapper hands it the bound parameters;
// it answers through the exchange.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual void Authenticate(http::Exchange& ex, const std::string& account,
                            const std::string& login, cm::AuthenticateParams params) = 0;
  virtual void AuthenticateJWT(http::Exchange& ex, const std::string& service_id,
                               const std::string& account, const std::string& login,
                               cm::AuthenticateJWTParams params) = 0;
  virtual void GetSecret(http::Exchange& ex, const std::string& account, const cm::Kind& kind,
                         const std::string& identifier, cm::GetSecretParams params) = 0;
  virtual void GetSecrets(http::Exchange& ex, cm::GetSecretsParams params) = 0;
};

// Implemented by the Conjur service. An error result is answered 500 by
// the host's error writer; an empty answer writes nothing. The context is
// the request's, holding what the authentication hook kept.
class StrictServerInterface {
 public:
  virtual ~StrictServerInterface() = default;
  virtual Result<AuthenticateResponsePtr> Authenticate(
      const Context& ctx, const AuthenticateRequestObject& request) = 0;
  virtual Result<AuthenticateJWTResponsePtr> AuthenticateJWT(
      const Context& ctx, const AuthenticateJWTRequestObject& request) = 0;
  virtual Result<GetSecretResponsePtr> GetSecret(const Context& ctx,
                                                 const GetSecretRequestObject& request) = 0;
  virtual Result<GetSecretsResponsePtr> GetSecrets(const Context& ctx,
                                                   const GetSecretsRequestObject& request) = 0;
};

using MiddlewareFunc = http::HandlerFunc;

struct ServerInterfaceWrapper {
  std::shared_ptr<ServerInterface> Handler;
  std::vector<MiddlewareFunc> HandlerMiddlewares;
  ErrorHandlerFunc ErrorHandler;

  // Each binds its operation's parameters in order (the first failure goes
  // to ErrorHandler with status 400), runs the handler middlewares until
  // one aborts the chain, then calls the handler.
  void AuthenticateJWT(http::Exchange& ex) const;
  void Authenticate(http::Exchange& ex) const;
  void GetSecrets(http::Exchange& ex) const;
  void GetSecret(http::Exchange& ex) const;
};

struct ServerOptions {
  std::string BasePath;
  std::vector<MiddlewareFunc> HandlerMiddlewares;
  // Missing: answers the status with {"msg": error text}.
  ErrorHandlerFunc ErrorHandler;
};

// Registers the four routes on `group`, each BasePath + its router path.
void RegisterHandlersWithOptions(http::RouterGroup& group, std::shared_ptr<ServerInterface> si,
                                 ServerOptions options);

// A strict operation over type-erased request and answer: the request
// object of the operation and, as the answer, its ...ResponsePtr.
using StrictHandlerFunc =
    std::function<Result<std::any>(http::Exchange& ex, const std::any& request)>;
using StrictMiddlewareFunc =
    std::function<StrictHandlerFunc(StrictHandlerFunc next, std::string_view operation_id)>;

// The strict adapter; the last middleware ends up outermost.
std::shared_ptr<ServerInterface> NewStrictHandler(std::shared_ptr<StrictServerInterface> ssi,
                                                  std::vector<StrictMiddlewareFunc> middlewares);

// What the service host calls to add the Conjur routes to its "/conjur"
// group: the request validator over the document (every failure reported,
// the authentication hook of the secret routes) as the group's step, then
// the four routes through the strict adapter over `service`, with
// `on_error` as the binding-error answer. A document that cannot be loaded
// stops the process ("conjur mimic swagger is not available").
std::function<void(http::RouterGroup& group, const ErrorHandlerFunc& on_error)> ConjurRoutes(
    std::shared_ptr<StrictServerInterface> service);

}  // namespace brenvix::tokenissuer::api::conjur_server
