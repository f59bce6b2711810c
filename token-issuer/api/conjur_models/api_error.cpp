#include "token-issuer/api/conjur_models/api_error.h"

#include "logattr/logattr.h"
#include "token-issuer/logging/logger.h"

namespace brenvix::tokenissuer::api::conjur_models {

using conjurshared::ErrCodeConjur;

Answer ConjurAPIError::render() const {
  return models::OperationJSONAnswer(StatusCode, models::ToJSON(Response));
}

ConjurAPIError FromConjurCode(ErrCodeConjur code, std::vector<ErrorCause> causes) {
  ConjurAPIError e;
  e.StatusCode = code.Status();
  e.Response.code = code.code();
  e.Response.error = std::string(code.Error());
  e.Response.error_cause = std::move(causes);
  return e;
}

Result<std::unique_ptr<ConjurAPIError>> ToAPIError(const Error& err) {
  std::optional<ErrCodeConjur> code = conjurshared::FindConjurCode(err);
  if (!code) return Fail(err);
  return std::make_unique<ConjurAPIError>(FromConjurCode(*code));
}

Error FromBVXPlatformHTTPStatusCode(int status) {
  switch (status) {
    case 400:
    case 413:
    case 415:
      return conjurshared::kBrenvixBadRequest;
    case 401:
    case 403:
      return conjurshared::kBrenvixUnauthorized;
    case 404:
      return conjurshared::kBrenvixNotFound;
    case 409:
    case 412:
      return conjurshared::kBrenvixBadResponse;
    case 429:
      return conjurshared::kRateLimitExceeded;
    case 499:
    case 500:
    case 503:
    case 520:
      return conjurshared::kBrenvixInternalError;
    default:
      logging::GetLogger().Debug("Undocumented HTTP status code returned from Brenvix",
                                 {logattr::Int32("statusCode", status)});
      return conjurshared::kBrenvixInternalError;
  }
}

}  // namespace brenvix::tokenissuer::api::conjur_models
