// What the mapper answers for a Conjur login and for a Conjur variable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "token-issuer/conjurshared/secret_targets.h"

namespace brenvix::conjurshared {

// A Conjur login as the authenticate routes carry it.
struct ConjurIdentityRequest {
  std::string Account;
  std::string ServiceID;  // the JWT authenticator's service id; empty for an API-key login
  std::string Login;      // for a Conjur host, "host/" followed by the host's id
};

// The product identity a login is relayed as.
struct ResolvedConjurIdentity {
  std::string BrenvixURL;
  std::string TeamName;
  std::string WorkloadConnectionName;
  std::string RoleHint;
  std::string Identity;
  bool StubAuthorization = false;
  friend bool operator==(const ResolvedConjurIdentity&, const ResolvedConjurIdentity&) = default;
};

// A single-variable read as the secret route carries it. Account and kind
// are accepted and not used by the mapper.
struct SecretRequest {
  std::string Account;
  std::string Kind;
  std::string Identifier;
  std::optional<std::int32_t> Version;
};

// The target a variable resolves to: exactly one of the three targets is
// set, the one `Type` names; a hardcoded response comes in addition.
struct ResolvedSecret {
  std::string Type;  // kSecretTypeStaticSecret, kSecretTypeADAccount or kSecretTypeSaaSApp
  std::optional<std::int32_t> Version;  // carried unchanged; absent in batches
  std::optional<StaticSecretConfig> StaticSecret;
  std::optional<ADAccountConfig> ADAccount;
  std::optional<SaaSAppConfig> SaaSApp;
  std::optional<std::string> HardcodedResponse;
  friend bool operator==(const ResolvedSecret&, const ResolvedSecret&) = default;
};

}  // namespace brenvix::conjurshared
