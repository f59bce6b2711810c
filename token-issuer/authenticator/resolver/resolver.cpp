#include "token-issuer/authenticator/resolver/resolver.h"

#include <optional>
#include <typeinfo>

#include "logattr/logattr.h"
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

// The URL of a JWT connection and the manager that keeps its set, checked
// as the JWT factory checks them.
Result<const std::string*> JWKSURL(const WorkloadConnection& record,
                                   const AuthenticatorUtils& utils) {
  const auto& cfg = record.issuer_response;
  const std::string* url = cfg->JwtConfig ? cfg->JwtConfig->GetJwksUrlOk().first : nullptr;
  if (url == nullptr || url->empty()) return Failf("invalid configuration: missing JWKS URL");
  if (!utils.JWKSManager) return Failf("JWKSManager not found in authenticator utils");
  return url;
}

Result<jwks::CachedSet> LiveSet(const WorkloadConnection& record, const AuthenticatorUtils& utils) {
  auto url = JWKSURL(record, utils);
  if (!url) return Fail(url.error());
  auto set = utils.JWKSManager->GetCachedSet(**url);
  if (!set) return Fail(Error::Wrap("failed to get cached JWKS set", set.error()));
  return set;
}

Result<std::unique_ptr<WorkloadAuthenticator>> NewJWTAuthenticator(const Context& ctx,
                                                                   const WorkloadConnection& record,
                                                                   const AuthenticatorUtils& utils,
                                                                   const Shared& shared = {}) {
  auto set = LiveSet(record, utils);
  if (!set) return Fail(set.error());
  return JWTWithSet(ctx, set->Current(), record.issuer_response, shared);
}

// The one every request of a JWT connection shares: on the live set that the
// JWKS manager registered for its URL as the record arrived.
Result<std::unique_ptr<WorkloadAuthenticator>> NewLiveJWTAuthenticator(
    const WorkloadConnection& record, const AuthenticatorUtils& utils, const Shared& shared) {
  auto set = LiveSet(record, utils);
  if (!set) return Fail(set.error());
  return Upcast(jwt::Authenticator::NewLiveAuthenticator(std::move(*set), record.issuer_response,
                                                         *shared.logger, shared.policy));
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
  std::vector<jose::SkippedKey> skipped;
  auto set = jose::ParseJwkSet(*text, &skipped);
  if (!set) return Fail(Error::Wrap("failed to parse inline JWKS", set.error()));
  if (!skipped.empty()) {
    // Read once per record as it is stored, so named once per record.
    (shared.logger ? *shared.logger : JWTLogger())
        .Debug("inline key set: keys that cannot be read are left out",
               {{"teamID", cfg->TeamId},
                {"wlConnID", cfg->WorkloadConnectionId},
                logattr::Strings("skippedKeys", jose::DescribeSkipped(skipped))});
  }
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

// What the resolver makes of a record once, as the cache stores it: an
// authenticator that every request of the connection shares (JWT on the
// live set of its URL, JWT_STATIC with its inline set parsed, API_KEY and
// AWS_IAM from the record), with its tokens' header, or the failure to build
// it. A JWT connection whose URL had no live set then, or whose set has
// since ended, has each request build its own, as the factory does.
struct PreparedRecord final : tokenissuer::models::PreparedConnection {
  Shared shared;
  std::shared_ptr<WorkloadAuthenticator> authenticator;
  const jwt::Authenticator* live_jwt = nullptr;  // the authenticator, for a JWT connection
  std::optional<tokenissuer::models::TokenHeader> header;
  std::optional<Error> failure;

  bool Shareable() const { return authenticator && (!live_jwt || live_jwt->KeySetReady()); }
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
    built = NewLiveJWTAuthenticator(record, utils, p->shared);
    if (!built) return p;  // each request builds its own and meets the failure afresh
    p->live_jwt = static_cast<const jwt::Authenticator*>(built->get());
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
    p->header.emplace(p->authenticator->JWKProof());
  } else {
    p->failure = built.error();
  }
  return p;
}

const PreparedRecord* PreparedOf(const WorkloadConnection& record) {
  const tokenissuer::models::PreparedConnection* p = record.prepared.get();
  if (p == nullptr || typeid(*p) != typeid(PreparedRecord)) return nullptr;
  return static_cast<const PreparedRecord*>(p);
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

Result<RequestAuthenticator> DefaultAuthenticatorResolver::GetWorkloadAuthenticator(
    const Context& ctx, std::string_view team_name, std::string_view connection_name) {
  auto record = cache_->GetOrLoadWCRecord(ctx, team_name, connection_name);
  if (!record) {
    return Fail(Error::Wrapf(record.error(), "failed to get/load workload connection '{}/{}'",
                             team_name, connection_name));
  }
  // A registration answered without a body holds no configuration: refuse
  // it instead of reading through it.
  if (!*record || !(*record)->issuer_response) {
    return Failf("invalid workload connection record: missing issuer response");
  }
  const PreparedRecord* prepared = PreparedOf(**record);
  if (prepared != nullptr && prepared->Shareable()) {
    // The record keeps the authenticator and its header alive; its pointer
    // counts on this thread's own block.
    return RequestAuthenticator(
        std::shared_ptr<WorkloadAuthenticator>(std::move(*record), prepared->authenticator.get()),
        &*prepared->header);
  }
  const std::string& type = (*record)->issuer_response->WorkloadConnectionType.value();
  auto it = factories_.find(type);
  if (it == factories_.end()) return Failf("no factory registered for connection type: {}", type);
  auto build = [&]() -> Result<std::unique_ptr<WorkloadAuthenticator>> {
    if (prepared == nullptr) return it->second(ctx, **record, utils_);
    if (prepared->failure) return Fail(*prepared->failure);
    return NewJWTAuthenticator(ctx, **record, utils_, prepared->shared);  // no live set
  };
  auto auth = build();
  if (!auth) {
    return Fail(Error::Wrapf(auth.error(),
                             "failed to create workload authenticator for connection '{}/{}'",
                             team_name, connection_name));
  }
  return RequestAuthenticator(std::move(*auth));
}

std::shared_ptr<DefaultAuthenticatorResolver> NewDefaultAuthenticatorResolver(
    std::shared_ptr<cache::WorkloadConnectionCache> cache, AuthenticatorUtils utils) {
  return std::make_shared<DefaultAuthenticatorResolver>(std::move(cache), std::move(utils));
}

}  // namespace brenvix::authenticator
