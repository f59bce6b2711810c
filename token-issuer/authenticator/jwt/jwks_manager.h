// The JWKS manager: one registration in the key-set cache for every JWKS
// URL that at least one cached JWT connection uses, counted per connection.
// It follows the workload-connection cache as a subscriber: a configuration
// arriving registers its URL (waiting for the first fetch) and counts one
// reference, the configuration leaving the cache (replaced by a reload or
// evicted) gives it back, and the last release unregisters the URL.
// Requests only read the live set of a registered URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"
#include "platform/jwks/cache.h"
#include "platform/logging/logger.h"
#include "platform/sync/read_mostly.h"
#include "token-issuer/authenticator/jwt/jwks_config.h"
#include "token-issuer/cache/wc_cache.h"

namespace brenvix::authenticator::jwt {

// For tests: what start-up leaves at its defaults.
struct JWKSManagerOptions {
  Clock* clock = nullptr;  // refresh scheduling and the registration limit
  Duration fetch_timeout = jwks::kDefaultFetchTimeout;
  std::optional<logging::Logger> logger;  // the process logger by default
};

class JWKSManager final : public cache::WorkloadConnectionCacheSubscriber {
 public:
  // `http_client` may be null: the key-set cache's default client. The
  // context governs the cache's workers for the life of the process.
  // Fails with "failed to create JWKS cache: " and the cause.
  static Result<std::shared_ptr<JWKSManager>> NewJWKSManager(
      const Context& ctx, std::shared_ptr<const httpclient::Client> http_client, JWKSConfig config,
      JWKSManagerOptions options = {});
  ~JWKSManager() override;

  // The URL's live set, registering the URL when it is not yet registered;
  // each success counts one reference.
  Result<jwks::CachedSet> GetOrRegisterJWKS(const Context& ctx, const std::string& url);
  // The live set of a registered URL; counts nothing. The request path: it
  // never waits behind a registration or release in progress.
  Result<jwks::CachedSet> GetCachedSet(std::string_view url) const;
  // Gives one reference back; the last one unregisters the URL. Fails only
  // when that unregistration fails.
  Status ReleaseJWKS(const std::string& url);
  // Moves one connection's reference from `old_url` to `new_url`.
  Result<jwks::CachedSet> UpdateJWKSReference(const Context& ctx, const std::string& old_url,
                                              const std::string& new_url);

  void OnConfigEvict(const cache::BecomeIssuerResponsePtr& config) override;
  Status OnConfigUpdate(const Context& ctx, const cache::BecomeIssuerResponsePtr& new_config,
                        const cache::BecomeIssuerResponsePtr& old_config) override;

  // Stops the key-set cache within `ctx`.
  Status Shutdown(const Context& ctx);

  std::int64_t TestGetRefCount(std::string_view url) const;
  std::size_t TestGetCacheSize() const;

 private:
  struct jwksEntry {
    jwks::CachedSet cachedSet;
    std::int64_t refCount = 0;
  };
  // What readers see: URL -> live set, swapped whole on every change.
  using Published = std::map<std::string, jwks::CachedSet, std::less<>>;

  JWKSManager(std::shared_ptr<jwks::Cache> cache,
              std::shared_ptr<const httpclient::Client> http_client, JWKSConfig config,
              logging::Logger logger, Clock* clock);

  // The inner steps; each takes the exclusive lock itself.
  std::optional<jwks::CachedSet> getCachedSetEntryNoIncrement(std::string_view url) const;
  std::optional<jwks::CachedSet> getCachedSetEntryWithIncrement(const std::string& url);
  // nullopt when there is no entry and `cached_set` is no longer registered
  // (its registration ended meanwhile): the caller registers again.
  std::optional<jwks::CachedSet> addNewCachedSetOrIncrement(const std::string& url,
                                                            const jwks::CachedSet& cached_set);
  void deleteCachedSetEntry(const std::string& url);  // with mu_ held
  void PublishLocked();

  // Registers (or joins the registration under way) and returns the set.
  Result<jwks::CachedSet> RegisterAndGet(const Context& ctx, const std::string& url);
  Context ctxWithTimeoutIfNotZero(const Context& ctx, Duration timeout, CancelFunc* cancel) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, jwksEntry, std::less<>> entries_;
  sync::ReadMostly<Published> published_;
  std::shared_ptr<jwks::Cache> cache_;
  std::shared_ptr<const httpclient::Client> httpClient_;
  JWKSConfig config_;
  logging::Logger l_;
  Clock* clock_;
};

}  // namespace brenvix::authenticator::jwt
