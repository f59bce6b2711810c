// The error answers of the Conjur-compatible API: a failure that carries an
// ErrCodeConjur becomes the code's status and a JSON body with "code" and
// the code's message (never the wrapped text, which only the logs see).
#pragma once

#include <memory>
#include <vector>

#include "platform/core/error.h"
#include "token-issuer/api/conjur_models/answer.h"
#include "token-issuer/api/models/error_response.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::tokenissuer::api::conjur_models {

// The JSON error body: "code", "error", and "error_cause" when not empty.
// It has the issue-token API's shape, so the record is shared.
using ErrorResponse = models::ErrorResponse;
using ErrorCause = models::ErrorCause;
using ErrorCauseLocationType = models::ErrorCauseLocationType;

// One error answer, usable wherever an operation returns its answer.
struct ConjurAPIError final : AuthenticateJWTResponseObject,
                              AuthenticateResponseObject,
                              GetSecretsResponseObject,
                              GetSecretResponseObject {
  int StatusCode = 0;
  ErrorResponse Response;

  // "Content-Type" "application/json", the status, the body and a line feed.
  Answer render() const;
  Answer VisitAuthenticateJWTResponse() const override { return render(); }
  Answer VisitAuthenticateResponse() const override { return render(); }
  Answer VisitGetSecretsResponse() const override { return render(); }
  Answer VisitGetSecretResponse() const override { return render(); }
};

// The row's status and message with `code` in the body; a code without a
// row answers with the status and message of 6000 but keeps its number.
ConjurAPIError FromConjurCode(conjurshared::ErrCodeConjur code,
                              std::vector<ErrorCause> causes = {});

// The answer for the first Conjur code in `err`'s chain, or `err` itself
// unchanged when the chain holds none (the route then answers 500).
Result<std::unique_ptr<ConjurAPIError>> ToAPIError(const Error& err);

// The code a failed status of the product's REST API stands for. Statuses
// outside the known ones read as 6010 after a Debug line.
Error FromBVXPlatformHTTPStatusCode(int status);

}  // namespace brenvix::tokenissuer::api::conjur_models
