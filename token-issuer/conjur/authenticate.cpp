// The two login operations of the Conjur service and the answers of a
// refused relay.
#include "logattr/logattr.h"
#include "platform/core/base64.h"
#include "platform/http/headers.h"
#include "token-issuer/api/conjur_models/api_error.h"
#include "token-issuer/api/conjur_models/params.h"
#include "token-issuer/conjur/relay_client.h"
#include "token-issuer/conjur/service.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjur {
namespace {

namespace cm = tokenissuer::api::conjur_models;

template <typename Ptr>
Result<Ptr> Coded(const Error& err) {
  auto answer = cm::ToAPIError(err);
  if (!answer) return Fail(answer.error());
  return Ptr(std::shared_ptr<cm::ConjurAPIError>(std::move(*answer)));
}

cm::ErrorResponse Body(std::int32_t code, std::string_view message) {
  cm::ErrorResponse r;
  r.code = code;
  r.error = std::string(message);
  return r;
}

// The fixed answers of a refused login, by the endpoint's status.
struct RelayRefusal {
  int status;
  cm::ErrorResponse body;
};

RelayRefusal RefusalFor(const Error& err, const logging::Logger& l) {
  static const cm::ErrorResponse kInvalid = Body(401, "The API credentials provided are invalid.");
  static const cm::ErrorResponse kForbidden =
      Body(403, "User does not have permission for this query.");
  static const cm::ErrorResponse kNotFound = Body(404, "Resource not found.");
  static const cm::ErrorResponse kInternal = Body(500, "Internal error during authentication.");
  const RelayError* re = err.As<RelayError>();
  if (!re) {
    l.Error("unexpected relay error", {logattr::Error(err)});
    return {401, kInternal};
  }
  if (re->IsUnauthorized()) return {401, kInvalid};
  if (re->IsForbidden()) return {401, kForbidden};
  if (re->IsNotFound()) return {404, kNotFound};
  // The status and code only: an endpoint's failure body may echo the
  // request, and with it the workload's API key or JWT.
  l.Warn("relay error", {{"statusCode", re->StatusCode}, {"code", re->Code}});
  return {401, kInternal};
}

}  // namespace

std::string wrapBVXAT(const std::string& token, const std::optional<std::string>& accept_encoding) {
  if (accept_encoding && http::EqualFold(*accept_encoding, cm::kAcceptEncodingBase64)) {
    return base64::Encode(token, base64::kStd);
  }
  return token;
}

cs::AuthenticateResponsePtr Service::mapRelayError(const Error& err) const {
  RelayRefusal r = RefusalFor(err, l_);
  if (r.status == 404) return std::make_shared<cs::Authenticate404JSONResponse>(std::move(r.body));
  return std::make_shared<cs::Authenticate401JSONResponse>(std::move(r.body));
}

cs::AuthenticateJWTResponsePtr Service::mapRelayErrorJWT(const Error& err) const {
  RelayRefusal r = RefusalFor(err, l_);
  if (r.status == 404) {
    return std::make_shared<cs::AuthenticateJWT404JSONResponse>(std::move(r.body));
  }
  return std::make_shared<cs::AuthenticateJWT401JSONResponse>(std::move(r.body));
}

Result<std::string> Service::relay(const Context& ctx, const ResolvedConjurIdentity& identity,
                                   std::string_view credential_type,
                                   const std::string& credential) const {
  return RelayClient(relayHTTPClient_).IssueToken(ctx, identity, credential_type, credential);
}

Result<cs::AuthenticateResponsePtr> Service::Authenticate(
    const Context& ctx, const cs::AuthenticateRequestObject& request) {
  if (!request.Body) {
    l_.DebugContext(ctx, "no request body in request");
    return Coded<cs::AuthenticateResponsePtr>(conjurshared::kRequestBodyRequired);
  }
  auto api_key = request.Body();
  if (!api_key) {
    l_.ErrorContext(ctx, "failed to read request body", {logattr::Error(api_key.error())});
    return Coded<cs::AuthenticateResponsePtr>(conjurshared::kRequestBodyRequired);
  }
  if (api_key->empty()) {
    l_.DebugContext(ctx, "no API key in request");
    return Coded<cs::AuthenticateResponsePtr>(conjurshared::kRequestBodyRequired);
  }

  std::shared_ptr<const ConjurMapper> mapper = mapper_.load();
  auto identity = mapper->ResolveConjurIdentity({request.Account, "", request.Login});
  if (!identity) {
    l_.WarnContext(ctx, "failed to resolve Conjur identity",
                   {{"identity", request.Login}, logattr::Error(identity.error())});
    return Coded<cs::AuthenticateResponsePtr>(identity.error());
  }
  l_.DebugContext(ctx, "resolved Conjur identity",
                  {{"requestedIdentity", request.Login},
                   {"team", identity->TeamName},
                   {"workloadConnection", identity->WorkloadConnectionName},
                   {"role", identity->RoleHint},
                   {"identity", identity->Identity}});

  if (identity->StubAuthorization) {
    if (!stubAuthorizationEnabled_) {
      l_.Error("stub authorization configured, but feature not enabled");
      return Coded<cs::AuthenticateResponsePtr>(conjurshared::kInternalError);
    }
    l_.DebugContext(ctx, "returning stub authorization token", {{"identity", request.Login}});
    return std::make_shared<cs::Authenticate200TextResponse>(
        wrapBVXAT(stubToken_, request.Params.AcceptEncoding));
  }

  auto token = relay(ctx, *identity, "api_key", *api_key);
  if (!token) return mapRelayError(token.error());
  return std::make_shared<cs::Authenticate200TextResponse>(
      wrapBVXAT(*token, request.Params.AcceptEncoding));
}

Result<cs::AuthenticateJWTResponsePtr> Service::AuthenticateJWT(
    const Context& ctx, const cs::AuthenticateJWTRequestObject& request) {
  if (!request.Body || request.Body->Jwt.empty()) {
    return Coded<cs::AuthenticateJWTResponsePtr>(conjurshared::kRequestBodyRequired);
  }

  std::shared_ptr<const ConjurMapper> mapper = mapper_.load();
  auto identity =
      mapper->ResolveConjurIdentity({request.Account, request.ServiceId, request.Login});
  if (!identity) {
    l_.WarnContext(ctx, "failed to resolve Conjur identity",
                   {{"identity", request.Login}, logattr::Error(identity.error())});
    return Coded<cs::AuthenticateJWTResponsePtr>(identity.error());
  }
  l_.DebugContext(ctx, "resolved Conjur identity for JWT auth",
                  {{"requestedIdentity", request.Login},
                   {"team", identity->TeamName},
                   {"workloadConnection", identity->WorkloadConnectionName},
                   {"role", identity->RoleHint}});

  if (identity->StubAuthorization) {
    if (!stubAuthorizationEnabled_) {
      l_.Error("stub authorization configured, but feature not enabled");
      return Coded<cs::AuthenticateJWTResponsePtr>(conjurshared::kInternalError);
    }
    l_.DebugContext(ctx, "returning stub authorization token for JWT auth",
                    {{"identity", request.Login}});
    return std::make_shared<cs::AuthenticateJWT200TextResponse>(
        wrapBVXAT(stubToken_, request.Params.AcceptEncoding));
  }

  auto token = relay(ctx, *identity, "jwt", request.Body->Jwt);
  if (!token) return mapRelayErrorJWT(token.error());
  return std::make_shared<cs::AuthenticateJWT200TextResponse>(
      wrapBVXAT(*token, request.Params.AcceptEncoding));
}

}  // namespace brenvix::conjur
