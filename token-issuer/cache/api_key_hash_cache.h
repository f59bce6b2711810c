// The API-key hash cache: the validation record of each presented workload
// API key, per team, connection id and credential id.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/sync/local_ref.h"
#include "token-issuer/cache/cache.h"
#include "token-issuer/models/token_path.h"

namespace brenvix::cache {

struct APIKeyHashCacheKey {
  std::string TeamName;
  std::string WorkloadConnectionID;
  std::string CredentialID;
  // "%d/%s/%d/%s/%s": byte counts keep keys apart whatever the fields hold.
  std::string String() const;
  bool operator==(const APIKeyHashCacheKey&) const = default;
};

}  // namespace brenvix::cache

template <>
struct std::hash<brenvix::cache::APIKeyHashCacheKey> {
  std::size_t operator()(const brenvix::cache::APIKeyHashCacheKey& k) const noexcept;
};

namespace brenvix::cache {

using APIKeyHashRecordPtr = std::shared_ptr<const tokenissuer::models::APIKeyHashRecord>;

struct APIKeyHashEntry {
  APIKeyHashRecordPtr record;
  Duration GetCacheMaxAge() const { return record ? record->GetCacheMaxAge() : Duration{}; }
  // What a cache front keeps: the record counted on a block of its own.
  APIKeyHashEntry ThreadCopy() const { return {sync::LocalRef(record)}; }
};

struct APIKeyHashUpdateResult {
  APIKeyHashRecordPtr record;
  std::optional<Error> error;
};

using APIKeyHashUpdateFn = std::function<APIKeyHashUpdateResult(
    const Context& ctx, const std::string& team_name, const std::string& workload_connection_id,
    const std::string& credential_id, const std::string& etag)>;

// What the API-key authenticator needs of the cache.
class APIKeyHashGetter {
 public:
  virtual ~APIKeyHashGetter() = default;
  virtual Result<APIKeyHashRecordPtr> GetOrLoad(const Context& ctx,
                                                const APIKeyHashCacheKey& key) = 0;
};

class APIKeyHashCache : public APIKeyHashGetter {
 public:
  using Generic = Cache<APIKeyHashCacheKey, APIKeyHashEntry>;

  static Result<std::shared_ptr<APIKeyHashCache>> NewAPIKeyHashCache(
      const Context& ctx, CacheConfig cfg, APIKeyHashUpdateFn update_fn,
      std::vector<Generic::CacheOption> options = {});

  Result<APIKeyHashRecordPtr> GetOrLoad(const Context& ctx, const APIKeyHashCacheKey& key) override;
  Result<APIKeyHashRecordPtr> GetCurrent(const APIKeyHashCacheKey& key);

 private:
  APIKeyHashCache() = default;
  std::shared_ptr<Generic> cache_;
};

}  // namespace brenvix::cache
