#include "token-issuer/authenticator/jwt/jwks_manager.h"

#include <mutex>

#include "platform/jose/jws.h"
#include "platform/settings/keys.h"

namespace brenvix::authenticator::jwt {
namespace {

// Releases a derived context when the operation that made it returns.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

bool IsSkipped(const cache::BecomeIssuerResponsePtr& config) {
  return !config || config->WorkloadConnectionType == xrm::WorkloadConnectionType::kJwtStatic;
}

// A URL as the manager's log lines and errors write it: without its userinfo,
// which a connection's configuration may carry.
std::string Shown(std::string_view url) { return httpclient::RedactUrl(url); }

std::string JwksUrlOf(const cache::BecomeIssuerResponsePtr& config) {
  if (!config || !config->JwtConfig) return {};
  return config->JwtConfig->GetJwksUrl();
}

}  // namespace

Result<std::shared_ptr<JWKSManager>> JWKSManager::NewJWKSManager(
    const Context& ctx, std::shared_ptr<const httpclient::Client> http_client, JWKSConfig config,
    JWKSManagerOptions options) {
  logging::Logger l =
      options.logger.value_or(logging::GetLogger()).With({logging::ComponentAttr("JWKSManager")});
  Clock* clock = options.clock != nullptr ? options.clock : &SystemClock();

  jwks::CacheOptions copts;
  copts.workers = static_cast<int>(
      std::clamp<std::int64_t>(config.HTTPWorkers, 1, settings::kMaxJWKSHTTPWorkers));
  copts.clock = clock;
  copts.fetch_timeout = options.fetch_timeout;
  // A set no key of which can verify a JWT (symmetric keys, encryption keys,
  // no keys) would refuse every token of the URL's connections until the
  // next good fetch: it fails like a failed fetch and the last good set stays.
  copts.accept = [](const jose::JwkSet& set) { return jose::CanVerifySomeToken(set); };
  const Context background = Context::Background();
  if (l.handler()->Enabled(background, logging::Level::kInfo) &&
      !config.ShouldSkip(logging::Level::kInfo)) {
    copts.error_sink = [l](const Context& c, const Error& err) {
      l.Log(c, logging::Level::kError, err.Message(), {});
    };
  }
  if (l.handler()->Enabled(background, logging::Level::kDebug) &&
      !config.ShouldSkip(logging::Level::kDebug)) {
    std::shared_ptr<const logging::TraceSink> sink = logging::NewDebugLogSink(l);
    copts.trace_sink = [sink](const Context& c, std::string_view text) { sink->Put(c, text); };
  }
  auto cache = jwks::Cache::New(ctx, http_client, std::move(copts));
  if (!cache) return Fail(Error::Wrap("failed to create JWKS cache", cache.error()));
  return std::shared_ptr<JWKSManager>(new JWKSManager(std::move(*cache), std::move(http_client),
                                                      std::move(config), std::move(l), clock));
}

JWKSManager::JWKSManager(std::shared_ptr<jwks::Cache> cache,
                         std::shared_ptr<const httpclient::Client> http_client, JWKSConfig config,
                         logging::Logger logger, Clock* clock)
    : published_(std::make_shared<const Published>()),
      cache_(std::move(cache)),
      httpClient_(std::move(http_client)),
      config_(std::move(config)),
      l_(std::move(logger)),
      clock_(clock) {}

JWKSManager::~JWKSManager() = default;

Context JWKSManager::ctxWithTimeoutIfNotZero(const Context& ctx, Duration timeout,
                                             CancelFunc* cancel) const {
  if (timeout > Duration::zero()) return ctx.WithTimeout(timeout, cancel, *clock_);
  return ctx.WithCancel(cancel);
}

void JWKSManager::PublishLocked() {
  auto next = std::make_shared<Published>();
  for (const auto& [url, entry] : entries_) next->emplace(url, entry.cachedSet);
  published_.Store(std::move(next));
}

std::optional<jwks::CachedSet> JWKSManager::getCachedSetEntryNoIncrement(
    std::string_view url) const {
  const Published& published = *published_.Peek();
  auto it = published.find(url);
  if (it == published.end()) return std::nullopt;
  return it->second;
}

std::optional<jwks::CachedSet> JWKSManager::getCachedSetEntryWithIncrement(const std::string& url) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(url);
  if (it == entries_.end()) return std::nullopt;
  ++it->second.refCount;
  l_.Debug("JWKS URL reference incremented",
           {{"url", Shown(url)}, {"refCount", it->second.refCount}});
  return it->second.cachedSet;
}

std::optional<jwks::CachedSet> JWKSManager::addNewCachedSetOrIncrement(
    const std::string& url, const jwks::CachedSet& cached_set) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(url); it != entries_.end()) {
    ++it->second.refCount;
    // The entry's own registration is live; a set from one that ended
    // meanwhile must not replace it.
    if (cached_set.Registered()) {
      it->second.cachedSet = cached_set;
      PublishLocked();
    }
    l_.Debug("JWKS URL reference incremented",
             {{"url", Shown(url)}, {"refCount", it->second.refCount}});
    return it->second.cachedSet;
  }
  // An entry never outlives its URL's registration: a set whose
  // registration was withdrawn between our wait and now is not entered.
  if (!cached_set.Registered()) return std::nullopt;
  entries_.emplace(url, jwksEntry{cached_set, 1});
  PublishLocked();
  l_.Info("JWKS URL registered", {{"url", Shown(url)}, {"refCount", std::int64_t{1}}});
  return cached_set;
}

void JWKSManager::deleteCachedSetEntry(const std::string& url) {
  entries_.erase(url);
  PublishLocked();
}

Result<jwks::CachedSet> JWKSManager::RegisterAndGet(const Context& ctx, const std::string& url) {
  jwks::RegisterOptions ropts;
  ropts.min_interval = config_.MinRefreshInterval;
  ropts.max_interval = config_.MaxRefreshInterval;
  ropts.client = httpClient_;
  ropts.wait_ready = true;
  for (;;) {
    auto registered = cache_->Register(ctx, url, ropts);
    if (!registered && registered.error().Is(jwks::ErrAlreadyRegistered())) {
      // Another registration of the URL is under way or done: wait for its
      // first fetch.
      registered = cache_->Ready(ctx, url);
    }
    // The registration we waited on was withdrawn (a concurrent load of the
    // URL gave up and cleaned up): register afresh while time is left. With
    // none left, the limit is what ended the wait, whichever woke us first.
    if (!registered && registered.error().Is(jwks::ErrNotRegistered())) {
      if (!ctx.Done()) continue;
      if (auto err = ctx.Err()) registered = Fail(*err);
    }
    if (!registered) {
      return Fail(
          Error::Wrapf(registered.error(), "register JWKS URL (url={}) in cache", Shown(url)));
    }
    break;
  }
  auto set = cache_->GetCachedSet(url);
  if (!set) {
    l_.Warn("GetOrRegisterJWKS: getting cached set failed", {{"url", Shown(url)}});
    return Fail(Error::Wrap("get cached set after registration", set.error()));
  }
  return set;
}

Result<jwks::CachedSet> JWKSManager::GetOrRegisterJWKS(const Context& ctx, const std::string& url) {
  if (url.empty()) return Failf("jwksURL cannot be empty");
  if (auto set = getCachedSetEntryWithIncrement(url)) return *set;

  CancelOnExit reg;
  Context reg_ctx = ctxWithTimeoutIfNotZero(ctx, config_.RegisterTimeout, &reg.cancel);
  for (;;) {
    auto set = RegisterAndGet(reg_ctx, url);
    if (!set) {
      // Clean up the registration, in one step with the check for an entry
      // that a concurrent registration of the URL may have made by now.
      std::unique_lock lock(mu_);
      if (!entries_.contains(url)) {
        CancelOnExit unreg;
        Context unreg_ctx = ctxWithTimeoutIfNotZero(ctx, config_.RegisterTimeout, &unreg.cancel);
        if (auto s = cache_->Unregister(unreg_ctx, url); !s) {
          l_.Warn("unregister JWKS URL after error on register",
                  {{"url", Shown(url)},
                   {"error", s.error().Message()},
                   {"onError", set.error().Message()}});
        }
      }
      return Fail(set.error());
    }
    if (auto entered = addNewCachedSetOrIncrement(url, *set)) return *entered;
    // The registration we joined ended before we could count it; register
    // afresh within what is left of the registration limit.
  }
}

Result<jwks::CachedSet> JWKSManager::GetCachedSet(std::string_view url) const {
  if (url.empty()) return Failf("jwksURL cannot be empty");
  if (auto set = getCachedSetEntryNoIncrement(url)) return *set;
  return Failf("JWKS URL not registered: {}", Shown(url));
}

Status JWKSManager::ReleaseJWKS(const std::string& url) {
  if (url.empty()) {
    l_.Debug("ReleaseJWKS: jwks url is empty");
    return {};
  }
  {
    // Held from the decrement through the unregistration and the removal,
    // so that a registration of the URL falls wholly before or after.
    std::unique_lock lock(mu_);
    auto it = entries_.find(url);
    if (it == entries_.end()) return {};
    --it->second.refCount;
    l_.Debug("JWKS URL reference decremented",
             {{"url", Shown(url)}, {"refCount", it->second.refCount}});
    if (it->second.refCount > 0) return {};
    l_.Debug("ReleaseJWKS: refcount <= 0, unregistering...", {{"url", Shown(url)}});
    if (auto s = cache_->Unregister(Context::Background(), url); !s) {
      l_.Error("failed to unregister JWKS URL from cache",
               {{"url", Shown(url)}, {"error", s.error().Message()}});
      return s;
    }
    l_.Debug("ReleaseJWKS: deleting from cache...", {{"url", Shown(url)}});
    deleteCachedSetEntry(url);
  }
  l_.Info("JWKS URL unregistered", {{"url", Shown(url)}});
  return {};
}

Result<jwks::CachedSet> JWKSManager::UpdateJWKSReference(const Context& ctx,
                                                         const std::string& old_url,
                                                         const std::string& new_url) {
  if (old_url == new_url) {
    if (auto set = getCachedSetEntryNoIncrement(new_url)) return *set;
  }
  auto set = GetOrRegisterJWKS(ctx, new_url);
  if (!set) return Fail(Error::Wrap("failed to register new JWKS URL", set.error()));
  if (!old_url.empty() && old_url != new_url) {
    if (auto s = ReleaseJWKS(old_url); !s) {
      l_.Error(
          "failed to release old JWKS URL during update",
          {{"oldURL", Shown(old_url)}, {"newURL", Shown(new_url)}, {"error", s.error().Message()}});
    }
  }
  return set;
}

Status JWKSManager::OnConfigUpdate(const Context& ctx,
                                   const cache::BecomeIssuerResponsePtr& new_config,
                                   const cache::BecomeIssuerResponsePtr& old_config) {
  if (IsSkipped(new_config)) {
    l_.DebugContext(ctx,
                    "OnConfigUpdate: skipping \u2014 config is nil or JWT_STATIC connection (no "
                    "JWKS URL)");
    return {};
  }
  const std::string new_url = JwksUrlOf(new_config);
  if (new_url.empty()) {
    l_.DebugContext(ctx, "OnConfigUpdate: jwks url is empty");
    return {};
  }
  // Each configuration the cache holds counts one reference of its own. The
  // old one gives its reference back when its record leaves the cache
  // (OnConfigEvict), whether a reload replaced it or it was evicted, so
  // nothing is released here: overlapping reloads of one connection, or an
  // eviction during a reload, would release it twice.
  const std::string old_url = JwksUrlOf(old_config);
  l_.DebugContext(ctx, "OnConfigUpdate: going to UpdateJWKSReference...",
                  {{"newURL", Shown(new_url)}, {"oldURL", Shown(old_url)}});
  auto set = UpdateJWKSReference(ctx, /*old_url=*/"", new_url);
  if (!set) {
    l_.DebugContext(
        ctx, "OnConfigUpdate: UpdateJWKSReference failed",
        {{"newURL", Shown(new_url)}, {"oldURL", Shown(old_url)}, {"error", set.error().Message()}});
    return Fail(Error::Wrap("failed to update JWKS reference", set.error()));
  }
  l_.DebugContext(ctx, "OnConfigUpdate: UpdateJWKSReference succeeded",
                  {{"newURL", Shown(new_url)}, {"oldURL", Shown(old_url)}});
  return {};
}

void JWKSManager::OnConfigEvict(const cache::BecomeIssuerResponsePtr& config) {
  if (IsSkipped(config)) {
    l_.Debug("OnConfigEvict: skipping \u2014 config is nil or JWT_STATIC connection (no JWKS URL)");
    return;
  }
  const std::string url = JwksUrlOf(config);
  if (url.empty()) {
    l_.Debug("OnConfigEvict: jwks url is empty");
    return;
  }
  l_.Debug("OnConfigEvict: going to release JWKS reference...", {{"jwksURL", Shown(url)}});
  if (auto s = ReleaseJWKS(url); !s) {
    l_.Error("failed to release JWKS reference on cache eviction",
             {{"jwksURL", Shown(url)}, {"error", s.error().Message()}});
  }
  l_.Debug("OnConfigEvict: going to release JWKS reference: finished", {{"jwksURL", Shown(url)}});
}

Status JWKSManager::Shutdown(const Context& ctx) {
  l_.Info("shutting down JWKS manager");
  if (auto s = cache_->Shutdown(ctx); !s) {
    return Fail(Error::Wrap("failed to shutdown JWKS cache", s.error()));
  }
  l_.Info("JWKS manager shutdown complete");
  return {};
}

std::int64_t JWKSManager::TestGetRefCount(std::string_view url) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(url);
  return it == entries_.end() ? 0 : it->second.refCount;
}

std::size_t JWKSManager::TestGetCacheSize() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace brenvix::authenticator::jwt
