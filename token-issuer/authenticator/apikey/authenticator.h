// The authenticator of API_KEY workload connections: checks the key's
// signature against the connection's public keys, then its secret against
// the hash the product stores for the key, then the connection's Cedar
// policy.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "token-issuer/authenticator/apikey/api_key.h"
#include "token-issuer/authenticator/apikey/secret_hash.h"
#include "token-issuer/authenticator/connection_authenticator.h"
#include "token-issuer/models/token_path.h"

namespace brenvix::authenticator::apikey {

// What the authenticator needs of the process's API-key hash cache: the
// validation record of one key. Failures carry code 2121 first. Safe for
// concurrent use; the record is shared and only read.
class APIKeyHashCache {
 public:
  virtual ~APIKeyHashCache() = default;
  virtual Result<std::shared_ptr<const tokenissuer::models::APIKeyHashRecord>> GetOrLoad(
      const Context& ctx, const std::string& team_name, const std::string& workload_connection_id,
      const std::string& credential_id) = 0;
};

class Authenticator final : public ConnectionAuthenticator {
 public:
  // Errors carry no code: "invalid configuration: missing ...".
  static Result<std::unique_ptr<Authenticator>> NewAuthenticator(
      std::string team_name, std::shared_ptr<const jose::JwkSet> pub_key_set,
      std::span<const unsigned char> pepper_key, std::shared_ptr<APIKeyHashCache> hash_cache,
      ConnectionConfig config);

  Result<tokenissuer::models::WorkloadAuthDetails> AuthenticateAndExtractFields(
      const Context& ctx, const IdentityDocument& document) override;
  // The document is an APIKey.
  Result<IdentityDocument> ExtractWorkloadIdentityDocument(
      const Context& ctx, const tokenissuer::api::models::IssueRequest& request) override;

 private:
  Authenticator(ConnectionConfig config, std::string team_name,
                std::shared_ptr<const jose::JwkSet> keys, std::span<const unsigned char> pepper,
                std::shared_ptr<APIKeyHashCache> cache, logging::Logger l);

  std::string team_name_;
  std::shared_ptr<const jose::JwkSet> pub_key_set_;
  // Keyed with the pepper once (the pepper itself is not kept); null when
  // that failed, and then every hash fails.
  std::unique_ptr<const SecretHasher> hasher_;
  std::shared_ptr<APIKeyHashCache> hash_cache_;
};

}  // namespace brenvix::authenticator::apikey
