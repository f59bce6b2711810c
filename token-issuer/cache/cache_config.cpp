/*
 * Builds cache settings from fixed values or configuration keys, without checking ranges here.
 */
#include "token-issuer/cache/cache_config.h"

#include "platform/settings/settings.h"

namespace brenvix::cache {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

CacheConfig NewWCCacheConfig() {
  return CacheConfig{200, seconds(60), 50, milliseconds(200), minutes(10)};
}

CacheConfig CacheConfigFromSettings(const settings::Settings& s) {
  // Positional, so the order must follow the struct's fields: swapping two durations would still
  // compile.
  return CacheConfig{
      s.GetInt("cache.max_items"),
      s.GetDuration("cache.ttl"),
      s.GetInt("cache.max_workers"),
      s.GetDuration("cache.update_response_timeout"),
      s.GetDuration("cache.max_update_timeout"),
  };
}

CacheConfig NewAPIKeyHashCacheConfigFromSettings(const settings::Settings& s) {
  // cache.max_items is still read first, then replaced in the copy WithMaxItems returns.
  return CacheConfigFromSettings(s).WithMaxItems(s.GetInt("cache.api_key_hash.max_items"));
}

}  // namespace brenvix::cache
