// The answer interfaces of the four Conjur-compatible operations. Each
// answer renders itself as a status, headers and body; the server writes
// it. An error answer (ConjurAPIError) is an answer of every operation.
#pragma once

#include "token-issuer/api/models/answer.h"

namespace brenvix::tokenissuer::api::conjur_models {

using models::Answer;

class AuthenticateJWTResponseObject {
 public:
  virtual ~AuthenticateJWTResponseObject() = default;
  virtual Answer VisitAuthenticateJWTResponse() const = 0;
};

class AuthenticateResponseObject {
 public:
  virtual ~AuthenticateResponseObject() = default;
  virtual Answer VisitAuthenticateResponse() const = 0;
};

class GetSecretsResponseObject {
 public:
  virtual ~GetSecretsResponseObject() = default;
  virtual Answer VisitGetSecretsResponse() const = 0;
};

class GetSecretResponseObject {
 public:
  virtual ~GetSecretResponseObject() = default;
  virtual Answer VisitGetSecretResponse() const = 0;
};

}  // namespace brenvix::tokenissuer::api::conjur_models
