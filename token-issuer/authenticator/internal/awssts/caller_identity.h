// What STS says about the signer of a request, and its break-down into the
// kind and name of the principal.
#pragma once

#include <string>

#include "platform/core/error.h"

namespace brenvix::authenticator::awssts {

struct ParsedIdentity {
  std::string Account;
  std::string ResourceType;  // "user", "assumed-role" or "federated-user"
  std::string ResourceName;  // user name (no IAM path), role name or federated user name
  std::string ResourceID;    // unique id of the user or role, where STS gives one
  std::string SessionInfo;   // role session name of an assumed role
};

struct CallerIdentity {
  std::string Account;
  std::string Arn;
  std::string UserID;

  // Failures carry ErrInvalidCallerIdentityResponse (a bad answer) or
  // ErrUnsupportedCallerIdentity (a principal kind we do not accept).
  Result<ParsedIdentity> Parse() const;
};

// The absent-identity case of Parse.
Result<ParsedIdentity> ParseCallerIdentity(const CallerIdentity* identity);

}  // namespace brenvix::authenticator::awssts
