#include "token-issuer/authenticator/resolver/resolver.h"

#include "platform/jose/jwk.h"
#include "token-issuer/authenticator/apikey/authenticator.h"
#include "token-issuer/authenticator/apikey/cache_adapter.h"
#include "token-issuer/authenticator/awsiam/authenticator.h"
#include "token-issuer/authenticator/jwt/authenticator.h"
#include "token-issuer/authenticator/jwt/jwks_manager.h"

namespace brenvix::authenticator {

using tokenissuer::models::WorkloadConnection;

namespace {

template <typename T>
Result<std::unique_ptr<WorkloadAuthenticator>> Upcast(Result<std::unique_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return std::unique_ptr<WorkloadAuthenticator>(std::move(*r));
}

Result<std::unique_ptr<WorkloadAuthenticator>> NewJWTAuthenticator(
    const Context& ctx, const WorkloadConnection& record, const AuthenticatorUtils& utils) {
  const auto& cfg = record.issuer_response;
  const std::string url = cfg->JwtConfig ? cfg->JwtConfig->GetJwksUrl() : std::string();
  if (url.empty()) return Failf("invalid configuration: missing JWKS URL");
  if (!utils.JWKSManager) return Failf("JWKSManager not found in authenticator utils");
  auto set = utils.JWKSManager->GetCachedSet(url);
  if (!set) return Fail(Error::Wrap("failed to get cached JWKS set", set.error()));
  return Upcast(jwt::Authenticator::NewAuthenticator(ctx, *set, cfg));
}

Result<std::unique_ptr<WorkloadAuthenticator>> NewJWTStaticAuthenticator(
    const Context& ctx, const WorkloadConnection& record, const AuthenticatorUtils&) {
  const auto& cfg = record.issuer_response;
  if (!cfg->JwtConfig || !cfg->JwtConfig->Jwks) {
    return Failf("invalid configuration: missing inline JWKS for JWT_STATIC connection");
  }
  // Parsed afresh on every call: the record may change with each refresh.
  auto text = cfg->JwtConfig->Jwks->MarshalJSON();
  if (!text) return Fail(Error::Wrap("failed to marshal inline JWKS", text.error()));
  auto set = jose::ParseJwkSet(*text);
  if (!set) return Fail(Error::Wrap("failed to parse inline JWKS", set.error()));
  return Upcast(jwt::Authenticator::NewAuthenticator(
      ctx, std::make_shared<const jose::JwkSet>(std::move(*set)), cfg));
}

Result<std::unique_ptr<WorkloadAuthenticator>> NewAPIKeyAuthenticator(
    const Context&, const WorkloadConnection& record, const AuthenticatorUtils& utils) {
  if (!utils.APIKeyHashCache) return Failf("APIKeyHashCache not found in authenticator utils");
  return Upcast(apikey::Authenticator::NewAuthenticator(
      record.team_name, record.public_key_set, record.secret_hash_key,
      apikey::FromHashCache(utils.APIKeyHashCache), record.issuer_response));
}

Result<std::unique_ptr<WorkloadAuthenticator>> NewAWSIAMAuthenticator(
    const Context&, const WorkloadConnection& record, const AuthenticatorUtils&) {
  return Upcast(awsiam::Authenticator::NewAuthenticator(record.issuer_response));
}

}  // namespace

AuthenticatorUtils NewAuthenticatorUtils(std::shared_ptr<jwt::JWKSManager> jwks_manager,
                                         std::shared_ptr<cache::APIKeyHashGetter> hash_cache) {
  return AuthenticatorUtils{std::move(jwks_manager), std::move(hash_cache)};
}

DefaultAuthenticatorResolver::DefaultAuthenticatorResolver(
    std::shared_ptr<cache::WorkloadConnectionCache> cache, AuthenticatorUtils utils)
    : cache_(std::move(cache)), utils_(std::move(utils)) {
  registerFactories();
}

void DefaultAuthenticatorResolver::registerFactories() {
  factories_.emplace("JWT", NewJWTAuthenticator);
  factories_.emplace("JWT_STATIC", NewJWTStaticAuthenticator);
  factories_.emplace("API_KEY", NewAPIKeyAuthenticator);
  factories_.emplace("AWS_IAM", NewAWSIAMAuthenticator);
}

Result<std::unique_ptr<WorkloadAuthenticator>>
DefaultAuthenticatorResolver::GetWorkloadAuthenticator(const Context& ctx,
                                                       std::string_view team_name,
                                                       std::string_view connection_name) {
  auto record =
      cache_->GetOrLoadWCRecord(ctx, std::string(team_name), std::string(connection_name));
  if (!record) {
    return Fail(Error::Wrapf(record.error(), "failed to get/load workload connection '{}/{}'",
                             team_name, connection_name));
  }
  // A registration answered without a body holds no configuration: refuse
  // it instead of reading through it.
  if (!*record || !(*record)->issuer_response) {
    return Failf("invalid workload connection record: missing issuer response");
  }
  const std::string& type = (*record)->issuer_response->WorkloadConnectionType.value();
  auto it = factories_.find(type);
  if (it == factories_.end()) return Failf("no factory registered for connection type: {}", type);
  auto auth = it->second(ctx, **record, utils_);
  if (!auth) {
    return Fail(Error::Wrapf(auth.error(),
                             "failed to create workload authenticator for connection '{}/{}'",
                             team_name, connection_name));
  }
  return auth;
}

std::shared_ptr<DefaultAuthenticatorResolver> NewDefaultAuthenticatorResolver(
    std::shared_ptr<cache::WorkloadConnectionCache> cache, AuthenticatorUtils utils) {
  return std::make_shared<DefaultAuthenticatorResolver>(std::move(cache), std::move(utils));
}

}  // namespace brenvix::authenticator
