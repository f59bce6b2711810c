// The three kinds of secret target that a Conjur variable resolves to. The
// mapper fills them; each is read by one fetcher of the relay and never
// changed after the mapper built it.
#pragma once

#include <string>
#include <string_view>

namespace brenvix::conjurshared {

// The secret type texts of the mapping file (exact, lower case).
inline constexpr std::string_view kSecretTypeStaticSecret = "static_secret";
inline constexpr std::string_view kSecretTypeADAccount = "ad_account";
inline constexpr std::string_view kSecretTypeSaaSApp = "saas_app";

// A static secret in the product's vault.
struct StaticSecretConfig {
  std::string Host;  // base URL of the product's REST API; also the key scope
  std::string Team;
  std::string ResourceGroupName;
  std::string ProjectName;
  std::string SecretFolderPath;
  std::string SecretName;
  std::string AttributeName;  // member of the decrypted object to return
  friend bool operator==(const StaticSecretConfig&, const StaticSecretConfig&) = default;
};

// The password of an Active Directory account.
struct ADAccountConfig {
  std::string Host;
  std::string Team;
  std::string DomainName;
  std::string AccountName;
  friend bool operator==(const ADAccountConfig&, const ADAccountConfig&) = default;
};

// The password of a SaaS application account.
struct SaaSAppConfig {
  std::string Host;
  std::string Team;
  std::string AppInstanceName;
  std::string Username;
  friend bool operator==(const SaaSAppConfig&, const SaaSAppConfig&) = default;
};

}  // namespace brenvix::conjurshared
