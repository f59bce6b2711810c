// Finds a request's workload connection and hands the request an
// authenticator of the connection's type: a handle on the one prepared with
// the connection's record when it entered the cache, or, where none could
// be prepared, one built for the request by the type's factory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/authenticator/workload_authenticator.h"
#include "token-issuer/cache/api_key_hash_cache.h"
#include "token-issuer/cache/wc_cache.h"
#include "token-issuer/tokenissuer/interfaces.h"

namespace brenvix::authenticator::jwt {
class JWKSManager;
}

namespace brenvix::authenticator {

// The process-wide services the factories draw on; either may be absent.
struct AuthenticatorUtils {
  std::shared_ptr<jwt::JWKSManager> JWKSManager;
  std::shared_ptr<cache::APIKeyHashGetter> APIKeyHashCache;
};

AuthenticatorUtils NewAuthenticatorUtils(std::shared_ptr<jwt::JWKSManager> jwks_manager,
                                         std::shared_ptr<cache::APIKeyHashGetter> hash_cache);

// The connection types the resolver serves, by WorkloadConnectionType: how
// each builds its authenticators, for a request and as a record is prepared.
class ConnectionTypes;

class DefaultAuthenticatorResolver final : public tokenissuer::AuthenticatorResolver {
 public:
  DefaultAuthenticatorResolver(std::shared_ptr<cache::WorkloadConnectionCache> cache,
                               AuthenticatorUtils utils);

  Result<RequestAuthenticator> GetWorkloadAuthenticator(const Context& ctx,
                                                        std::string_view team_name,
                                                        std::string_view connection_name) override;

 private:
  void registerFactories();

  std::shared_ptr<cache::WorkloadConnectionCache> cache_;
  AuthenticatorUtils utils_;
  // Filled once by registerFactories; shared with the cache's preparer,
  // which may outlive the resolver.
  std::shared_ptr<const ConnectionTypes> factories_;
};

std::shared_ptr<DefaultAuthenticatorResolver> NewDefaultAuthenticatorResolver(
    std::shared_ptr<cache::WorkloadConnectionCache> cache, AuthenticatorUtils utils);

}  // namespace brenvix::authenticator
