/*
 * Forwards the authenticator's three-string lookup to the process's hash cache by packing the
 * strings into one cache key, and returns the cache's result as it is.
 */
#include "token-issuer/authenticator/apikey/cache_adapter.h"

namespace brenvix::authenticator::apikey {
namespace {

class Adapter final : public APIKeyHashCache {
 public:
  explicit Adapter(std::shared_ptr<cache::APIKeyHashGetter> c) : c_(std::move(c)) {}
  Result<std::shared_ptr<const tokenissuer::models::APIKeyHashRecord>> GetOrLoad(
      const Context& ctx, const std::string& team_name, const std::string& workload_connection_id,
      const std::string& credential_id) override {
    return c_->GetOrLoad(
        ctx, cache::APIKeyHashCacheKey{team_name, workload_connection_id, credential_id});
  }

 private:
  std::shared_ptr<cache::APIKeyHashGetter> c_;
};

}  // namespace

std::shared_ptr<APIKeyHashCache> FromHashCache(std::shared_ptr<cache::APIKeyHashGetter> cache) {
  // An adapter around null would itself be non-null and slip past NewAuthenticator's check for a
  // missing cache.
  if (!cache) return nullptr;
  return std::make_shared<Adapter>(std::move(cache));
}

}  // namespace brenvix::authenticator::apikey
