#include "token-issuer/authenticator/resolver/resolver.h"

#include "platform/jose/jwk.h"
#include "token-issuer/authenticator/apikey/authenticator.h"
#include "token-issuer/authenticator/apikey/cache_adapter.h"
#include "token-issuer/authenticator/awsiam/authenticator.h"
#include "token-issuer/authenticator/cedar/cedar.h"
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

// Logger and parsed policy of a prepared connection; null members for a
// record that was never prepared (each request then makes its own).
struct Shared {
  std::optional<logging::Logger> logger;
  std::shared_ptr<const cedar::PreparedPolicy> policy;
};

logging::Logger JWTLogger() {
  return logging::GetLogger().With({logging::ComponentAttr("JWTAuthenticator")});
}

Result<std::unique_ptr<WorkloadAuthenticator>> JWTWithSet(const Context& ctx,
                                                          std::shared_ptr<const jose::JwkSet> set,
                                                          const ConnectionConfig& cfg,
                                                          const Shared& shared) {
  if (!shared.policy) return Upcast(jwt::Authenticator::NewAuthenticator(ctx, std::move(set), cfg));
  return Upcast(jwt::Authenticator::NewAuthenticator(
      std::move(set), cfg, shared.logger ? *shared.logger : JWTLogger(), shared.policy));
}

Result<std::unique_ptr<WorkloadAuthenticator>> NewJWTAuthenticator(const Context& ctx,
                                                                   const WorkloadConnection& record,
                                                                   const AuthenticatorUtils& utils,
                                                                   const Shared& shared = {}) {
  const auto& cfg = record.issuer_response;
  const std::string* url = cfg->JwtConfig ? cfg->JwtConfig->GetJwksUrlOk().first : nullptr;
  if (url == nullptr || url->empty()) return Failf("invalid configuration: missing JWKS URL");
  if (!utils.JWKSManager) return Failf("JWKSManager not found in authenticator utils");
  auto set = utils.JWKSManager->GetCachedSet(*url);
  if (!set) return Fail(Error::Wrap("failed to get cached JWKS set", set.error()));
  return JWTWithSet(ctx, set->Current(), cfg, shared);
}

Result<std::unique_ptr<WorkloadAuthenticator>> NewJWTStaticAuthenticator(
    const Context& ctx, const WorkloadConnection& record, const AuthenticatorUtils&,
    const Shared& shared = {}) {
  const auto& cfg = record.issuer_response;
  if (!cfg->JwtConfig || !cfg->JwtConfig->Jwks) {
    return Failf("invalid configuration: missing inline JWKS for JWT_STATIC connection");
  }
  auto text = cfg->JwtConfig->Jwks->MarshalJSON();
  if (!text) return Fail(Error::Wrap("failed to marshal inline JWKS", text.error()));
  auto set = jose::ParseJwkSet(*text);
  if (!set) return Fail(Error::Wrap("failed to parse inline JWKS", set.error()));
  return JWTWithSet(ctx, std::make_shared<const jose::JwkSet>(std::move(*set)), cfg, shared);
}

Result<std::unique_ptr<WorkloadAuthenticator>> NewAPIKeyAuthenticator(
    const Context&, const WorkloadConnection& record, const AuthenticatorUtils& utils,
    const Shared& shared = {}) {
  if (!utils.APIKeyHashCache) return Failf("APIKeyHashCache not found in authenticator utils");
  auto a = apikey::Authenticator::NewAuthenticator(
      record.team_name, record.public_key_set, record.secret_hash_key,
      apikey::FromHashCache(utils.APIKeyHashCache), record.issuer_response);
  if (a && shared.policy) (*a)->UsePreparedPolicy(shared.policy);
  return Upcast(std::move(a));
}

Result<std::unique_ptr<WorkloadAuthenticator>> NewAWSIAMAuthenticator(
    const Context&, const WorkloadConnection& record, const AuthenticatorUtils&,
    const Shared& shared = {}) {
  auto a = awsiam::Authenticator::NewAuthenticator(record.issuer_response);
  if (a && shared.policy) (*a)->UsePreparedPolicy(shared.policy);
  return Upcast(std::move(a));
}

// One request's handle on an authenticator that every request of its
// connection shares: cheap to make, and distinct per request.
class SharedAuthenticator final : public WorkloadAuthenticator {
 public:
  explicit SharedAuthenticator(std::shared_ptr<WorkloadAuthenticator> a) : a_(std::move(a)) {}
  Result<tokenissuer::models::WorkloadAuthDetails> AuthenticateAndExtractFields(
      const Context& ctx, const IdentityDocument& document) override {
    return a_->AuthenticateAndExtractFields(ctx, document);
  }
  Result<IdentityDocument> ExtractWorkloadIdentityDocument(
      const Context& ctx, const tokenissuer::api::models::IssueRequest& request) override {
    return a_->ExtractWorkloadIdentityDocument(ctx, request);
  }
  const ConnectionConfig& GetConfig() const override { return a_->GetConfig(); }
  std::string JWKProof() const override { return a_->JWKProof(); }

 private:
  std::shared_ptr<WorkloadAuthenticator> a_;
};

// What the resolver makes of a record once, as the cache stores it. JWT
// connections verify with the live set of their URL, looked up per
// request; the other types share one authenticator built from the record
// (the inline set parsed, the policy parsed), or the failure to build it.
struct PreparedRecord final : tokenissuer::models::PreparedConnection {
  Shared shared;
  std::shared_ptr<WorkloadAuthenticator> authenticator;
  std::optional<Error> failure;
};

std::shared_ptr<const tokenissuer::models::PreparedConnection> Prepare(
    const WorkloadConnection& record, const AuthenticatorUtils& utils) {
  auto p = std::make_shared<PreparedRecord>();
  const auto& cfg = record.issuer_response;
  p->shared.policy = cedar::PreparedPolicy::Prepare(*cfg);
  const std::string& type = cfg->WorkloadConnectionType.value();
  const Context& ctx = Context::Background();
  Result<std::unique_ptr<WorkloadAuthenticator>> built = Fail(Error("not prepared"));
  if (type == "JWT") {
    p->shared.logger = JWTLogger();
    return p;
  } else if (type == "JWT_STATIC") {
    p->shared.logger = JWTLogger();
    built = NewJWTStaticAuthenticator(ctx, record, utils, p->shared);
  } else if (type == "API_KEY") {
    built = NewAPIKeyAuthenticator(ctx, record, utils, p->shared);
  } else if (type == "AWS_IAM") {
    built = NewAWSIAMAuthenticator(ctx, record, utils, p->shared);
  } else {
    return p;  // no factory: refused per request
  }
  if (built) {
    p->authenticator = std::move(*built);
  } else {
    p->failure = built.error();
  }
  return p;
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
  // Built before the first load: each record is prepared as it is stored.
  if (cache_) {
    cache_->SetPreparer(
        [utils = utils_](const WorkloadConnection& record) { return Prepare(record, utils); });
  }
}

void DefaultAuthenticatorResolver::registerFactories() {
  auto plain = [](auto factory) -> AuthenticatorFactory {
    return [factory](const Context& ctx, const WorkloadConnection& record,
                     const AuthenticatorUtils& utils) { return factory(ctx, record, utils, {}); };
  };
  factories_.emplace("JWT", plain(NewJWTAuthenticator));
  factories_.emplace("JWT_STATIC", plain(NewJWTStaticAuthenticator));
  factories_.emplace("API_KEY", plain(NewAPIKeyAuthenticator));
  factories_.emplace("AWS_IAM", plain(NewAWSIAMAuthenticator));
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
  Result<std::unique_ptr<WorkloadAuthenticator>> auth = Fail(Error("not prepared"));
  const auto* prepared = dynamic_cast<const PreparedRecord*>((*record)->prepared.get());
  if (prepared == nullptr) {
    auth = it->second(ctx, **record, utils_);
  } else if (prepared->authenticator) {
    auth = std::unique_ptr<WorkloadAuthenticator>(
        std::make_unique<SharedAuthenticator>(prepared->authenticator));
  } else if (prepared->failure) {
    auth = Fail(*prepared->failure);
  } else {
    auth = NewJWTAuthenticator(ctx, **record, utils_, prepared->shared);
  }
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
