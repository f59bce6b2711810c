#include "token-issuer/authenticator/resolver/resolver.h"

#include <map>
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

// What a record's preparation makes once for the authenticators of all the
// connection's requests; empty for a record never prepared (each
// authenticator then makes its own).
struct Shared {
  std::optional<logging::Logger> logger;  // for the types whose row names one
  std::shared_ptr<const cedar::PreparedPolicy> policy;
};

using Built = Result<std::unique_ptr<ConnectionAuthenticator>>;
using Factory = Built (*)(const Context& ctx, const WorkloadConnection& record,
                          const AuthenticatorUtils& utils, const Shared& shared);

Built JWTWithSet(std::shared_ptr<const jose::JwkSet> set, const ConnectionConfig& cfg,
                 const Shared& shared) {
  return jwt::Authenticator::NewAuthenticator(
      std::move(set), cfg, shared.logger ? *shared.logger : jwt::Authenticator::NewLogger());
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

Built NewJWTAuthenticator(const Context&, const WorkloadConnection& record,
                          const AuthenticatorUtils& utils, const Shared& shared) {
  auto set = LiveSet(record, utils);
  if (!set) return Fail(set.error());
  return JWTWithSet(set->Current(), record.issuer_response, shared);
}

// The one every request of a JWT connection shares: on the live set that the
// JWKS manager registered for its URL as the record arrived.
Built NewLiveJWTAuthenticator(const Context&, const WorkloadConnection& record,
                              const AuthenticatorUtils& utils, const Shared& shared) {
  auto set = LiveSet(record, utils);
  if (!set) return Fail(set.error());
  return jwt::Authenticator::NewLiveAuthenticator(
      std::move(*set), record.issuer_response,
      shared.logger ? *shared.logger : jwt::Authenticator::NewLogger());
}

Built NewJWTStaticAuthenticator(const Context&, const WorkloadConnection& record,
                                const AuthenticatorUtils&, const Shared& shared) {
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
    (shared.logger ? *shared.logger : jwt::Authenticator::NewLogger())
        .Debug("inline key set: keys that cannot be read are left out",
               {{"teamID", cfg->TeamId},
                {"wlConnID", cfg->WorkloadConnectionId},
                logattr::Strings("skippedKeys", jose::DescribeSkipped(skipped))});
  }
  return JWTWithSet(std::make_shared<const jose::JwkSet>(std::move(*set)), cfg, shared);
}

Built NewAPIKeyAuthenticator(const Context&, const WorkloadConnection& record,
                             const AuthenticatorUtils& utils, const Shared&) {
  if (!utils.APIKeyHashCache) return Failf("APIKeyHashCache not found in authenticator utils");
  return apikey::Authenticator::NewAuthenticator(
      record.team_name, record.public_key_set, record.secret_hash_key,
      apikey::FromHashCache(utils.APIKeyHashCache), record.issuer_response);
}

Built NewAWSIAMAuthenticator(const Context&, const WorkloadConnection& record,
                             const AuthenticatorUtils&, const Shared&) {
  return awsiam::Authenticator::NewAuthenticator(record.issuer_response);
}

// One connection type as the resolver serves it.
struct ConnectionType {
  // A request's own authenticator; for most types also the one that the
  // requests of a prepared record share.
  Factory build;
  // The one the requests of a prepared JWT connection share, on the live set
  // of its URL: it serves only while that set is ready, and a failure to
  // make it is not kept (each request then builds its own with `build` and
  // meets the failure afresh, until the set comes).
  Factory build_live = nullptr;
  // The logger its authenticators share, made once per prepared record;
  // none: each makes its own.
  logging::Logger (*logger)() = nullptr;
};

// `factory` with what the record's preparation made.
Built Build(Factory factory, const Context& ctx, const WorkloadConnection& record,
            const AuthenticatorUtils& utils, const Shared& shared) {
  auto a = factory(ctx, record, utils, shared);
  if (a && shared.policy) (*a)->UsePreparedPolicy(shared.policy);
  return a;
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
  const jwt::Authenticator* live_jwt = nullptr;  // the authenticator, on a live set
  std::optional<tokenissuer::models::TokenHeader> header;
  std::optional<Error> failure;

  bool Shareable() const { return authenticator && (!live_jwt || live_jwt->KeySetReady()); }
};

const PreparedRecord* PreparedOf(const WorkloadConnection& record) {
  const tokenissuer::models::PreparedConnection* p = record.prepared.get();
  if (p == nullptr || typeid(*p) != typeid(PreparedRecord)) return nullptr;
  return static_cast<const PreparedRecord*>(p);
}

}  // namespace

class ConnectionTypes {
 public:
  void Register(std::string type, ConnectionType row) { rows_.emplace(std::move(type), row); }
  // Null for a type without a row (types are exact text).
  const ConnectionType* Find(std::string_view type) const {
    auto it = rows_.find(type);
    return it == rows_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, ConnectionType, std::less<>> rows_;
};

namespace {

std::shared_ptr<const tokenissuer::models::PreparedConnection> Prepare(
    const WorkloadConnection& record, const AuthenticatorUtils& utils,
    const ConnectionTypes& types) {
  auto p = std::make_shared<PreparedRecord>();
  const auto& cfg = record.issuer_response;
  p->shared.policy = cedar::PreparedPolicy::Prepare(*cfg);
  const ConnectionType* type = types.Find(cfg->WorkloadConnectionType.value());
  if (type == nullptr) return p;  // no factory: refused per request
  if (type->logger) p->shared.logger = type->logger();
  auto built = Build(type->build_live ? type->build_live : type->build, Context::Background(),
                     record, utils, p->shared);
  if (!built) {
    if (!type->build_live) p->failure = built.error();
    return p;
  }
  if (type->build_live) p->live_jwt = static_cast<const jwt::Authenticator*>(built->get());
  p->header.emplace((*built)->JWKProof());
  p->authenticator = std::move(*built);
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
    cache_->SetPreparer([utils = utils_, types = factories_](const WorkloadConnection& record) {
      return Prepare(record, utils, *types);
    });
  }
}

void DefaultAuthenticatorResolver::registerFactories() {
  auto types = std::make_shared<ConnectionTypes>();
  types->Register("JWT", {.build = NewJWTAuthenticator,
                          .build_live = NewLiveJWTAuthenticator,
                          .logger = jwt::Authenticator::NewLogger});
  types->Register("JWT_STATIC",
                  {.build = NewJWTStaticAuthenticator, .logger = jwt::Authenticator::NewLogger});
  types->Register("API_KEY", {.build = NewAPIKeyAuthenticator});
  types->Register("AWS_IAM", {.build = NewAWSIAMAuthenticator});
  factories_ = std::move(types);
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
  const ConnectionType* row = factories_->Find(type);
  if (row == nullptr) return Failf("no factory registered for connection type: {}", type);
  auto build = [&]() -> Built {
    if (prepared == nullptr) return Build(row->build, ctx, **record, utils_, {});
    if (prepared->failure) return Fail(*prepared->failure);
    return Build(row->build, ctx, **record, utils_, prepared->shared);  // no live set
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
