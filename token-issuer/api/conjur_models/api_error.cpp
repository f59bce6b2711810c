/*
 * Turns failures into Conjur error answers: ToAPIError looks for a code in the error chain,
 * FromConjurCode fills the record from it, and render writes that record as JSON.
 */
#include "token-issuer/api/conjur_models/api_error.h"

#include "token-issuer/conjurshared/status_code.h"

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
  // No causes are passed on, so an answer made here has no "error_cause" member.
  return std::make_unique<ConjurAPIError>(FromConjurCode(*code));
}

Error FromBVXPlatformHTTPStatusCode(int status) {
  return conjurshared::FromProductStatus(status);
}

}  // namespace brenvix::tokenissuer::api::conjur_models
