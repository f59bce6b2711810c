/*
 * Makes the operation's error answer from an error chain, relying on the code table for status and
 * body and on the operation framing for the bytes.
 */
#include "token-issuer/api/models/issue_error.h"

#include "token-issuer/api/models/error_code.h"

namespace brenvix::tokenissuer::api::models {

Answer IssueBVXTokenError::VisitIssueBVXTokenResponse() const {
  return OperationJSONAnswer(status, ToJSON(resp));
}

IssueBVXTokenError NewIssueBVXTokenError(int status, ErrorResponse response) {
  return IssueBVXTokenError(status, std::move(response));
}

IssueBVXTokenError ToIssueBVXTokenAPI(const Error& err) {
  if (auto found = FromInternalError(err)) {
    return IssueBVXTokenError(found->first, std::move(found->second));
  }
  // Nothing from `err` is used here, so its text stays out of the answer.
  auto [status, body] = kUnknownError.StatusAndResponse();
  return IssueBVXTokenError(status, std::move(body));
}

}  // namespace brenvix::tokenissuer::api::models
