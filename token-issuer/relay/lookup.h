// What the relay's fetchers share: the per-call details of a lookup, the
// values of the name-to-id lookups, the lookup caches' settings and
// constructor, and the factory of product-API clients.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/xrm/api_client.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/cache/cache.h"
#include "token-issuer/cache/cache_config.h"

namespace brenvix::relay {

// The caller's access token; travels with a lookup to the loader that runs.
// Never part of a key.
struct FetchDetails {
  std::string BVXToken;
};

// The product id a name resolved to.
struct CachedID {
  std::string ID;
  // 0: every stored value lives for the caches' default.
  Duration GetCacheMaxAge() const { return Duration::zero(); }
  friend bool operator==(const CachedID&, const CachedID&) = default;
};

// The three ids that address a static secret.
struct SecretIDs {
  std::string ResourceGroupID;
  std::string ProjectID;
  std::string SecretID;
  Duration GetCacheMaxAge() const { return Duration::zero(); }
  friend bool operator==(const SecretIDs&, const SecretIDs&) = default;
};

// Fields joined with "|"; a bar or backslash inside a field is escaped with a
// backslash, so different fields never give one key.
std::string JoinKey(std::initializer_list<std::string_view> fields);

// (product address, access token) -> a client for that one call.
using XRMClientFactory = std::function<Result<std::shared_ptr<xrm::APIClient>>(
    const std::string& host, const std::string& access_token)>;

// Far beyond any access token the product issues, and beyond the header
// lines that common front ends take.
inline constexpr std::size_t kMaxAccessTokenBytes = 16 << 10;

// Whether `token` can travel as a header value and has a token's shape:
// visible ASCII only (no blank, no CR or LF), at most kMaxAccessTokenBytes.
bool IsSendableAccessToken(std::string_view token);

// A client for `host` that authorizes with "X-BVX-Token": access_token.
// An empty token fails with the bare code 6015, after the host has parsed;
// one that is not sendable fails as the product refuses a bad token
// (code 6014), and nothing is sent.
Result<std::shared_ptr<xrm::APIClient>> NewXRMClient(const std::string& host,
                                                     const std::string& access_token);

// Whether a lookup's failure is the product failing: no answer, a 5xx or a
// 429. Only those back a lookup's key off; any other answer may depend on
// the caller's access token, which is no part of the key.
bool ProductFailed(const Error& failure);

// 10000 entries, 55 s; the rest as the workload-connection cache.
cache::CacheConfig newLookupCacheConfig();

template <typename K, typename V>
using LookupCache = cache::Cache<K, V, FetchDetails>;

template <typename K, typename V>
using LookupLoader = typename LookupCache<K, V>::UpdateFuncWithDetails;

// Seams for tests; production passes none.
struct LookupCacheOptions {
  Clock* clock = nullptr;
};

template <typename K, typename V>
Result<std::shared_ptr<LookupCache<K, V>>> newLookupCacheWithDetails(
    const Context& ctx, LookupLoader<K, V> loader, const LookupCacheOptions& options = {}) {
  std::vector<typename LookupCache<K, V>::CacheOption> opts{
      LookupCache<K, V>::WithBackOffOn(ProductFailed)};
  if (options.clock) opts.push_back(LookupCache<K, V>::WithClock(options.clock));
  return LookupCache<K, V>::NewWithDetails(ctx, newLookupCacheConfig(), std::move(loader),
                                           std::move(opts));
}

}  // namespace brenvix::relay
