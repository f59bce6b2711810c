// The error answer of the issue-token operation.
#pragma once

#include "platform/core/error.h"
#include "token-issuer/api/models/answer.h"
#include "token-issuer/api/models/error_response.h"

namespace brenvix::tokenissuer::api::models {

struct IssueBVXTokenError : IssueBVXTokenResponseObject {
  int status = 0;
  ErrorResponse resp;

  IssueBVXTokenError() = default;
  IssueBVXTokenError(int s, ErrorResponse r) : status(s), resp(std::move(r)) {}

  // Content-Type "application/json", the status, the body and a line feed;
  // no other header.
  Answer VisitIssueBVXTokenResponse() const override;
};

IssueBVXTokenError NewIssueBVXTokenError(int status, ErrorResponse response);

// The answer to a failed issue request: the first internal code in the
// chain decides status and body (the error's own text never reaches the
// answer); a chain without one is 500 with code 1000 "unknown error".
IssueBVXTokenError ToIssueBVXTokenAPI(const Error& err);

}  // namespace brenvix::tokenissuer::api::models
