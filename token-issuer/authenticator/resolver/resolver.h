// Finds a request's workload connection and hands the request an
// authenticator of the connection's type: a handle on the one prepared with
// the connection's record when it entered the cache, or, where none could
// be prepared, one built for the request by the type's factory.
#pragma once

#include <functional>
#include <map>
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

class DefaultAuthenticatorResolver final : public tokenissuer::AuthenticatorResolver {
 public:
  using AuthenticatorFactory = std::function<Result<std::unique_ptr<WorkloadAuthenticator>>(
      const Context& ctx, const tokenissuer::models::WorkloadConnection& record,
      const AuthenticatorUtils& utils)>;

  DefaultAuthenticatorResolver(std::shared_ptr<cache::WorkloadConnectionCache> cache,
                               AuthenticatorUtils utils);

  Result<RequestAuthenticator> GetWorkloadAuthenticator(const Context& ctx,
                                                        std::string_view team_name,
                                                        std::string_view connection_name) override;

 private:
  void registerFactories();

  std::shared_ptr<cache::WorkloadConnectionCache> cache_;
  AuthenticatorUtils utils_;
  std::map<std::string, AuthenticatorFactory, std::less<>> factories_;
};

std::shared_ptr<DefaultAuthenticatorResolver> NewDefaultAuthenticatorResolver(
    std::shared_ptr<cache::WorkloadConnectionCache> cache, AuthenticatorUtils utils);

}  // namespace brenvix::authenticator
