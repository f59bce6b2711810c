// Settings of a refreshing cache.
#pragma once

#include <cstdint>

#include "platform/core/clock.h"

namespace brenvix::settings {
class Settings;
}

namespace brenvix::cache {

struct CacheConfig {
  std::int64_t capacity = 0;           // most entries held; must be > 0
  Duration cacheExpiration{};          // lifetime of a value without its own
  std::int64_t maxUpdateWorkers = 0;   // loaders running at once
  Duration fallbackTimeoutWhenStale{}; // wait before an expired value is handed back
  Duration maxUpdateTimeout{};         // deadline of a load; wait when nothing is held

  CacheConfig WithMaxItems(std::int64_t n) const {
    CacheConfig c = *this;
    c.capacity = n;
    return c;
  }
  CacheConfig WithCacheExpiration(Duration d) const {
    CacheConfig c = *this;
    c.cacheExpiration = d;
    return c;
  }
  CacheConfig WithMaxWorkers(std::int64_t n) const {
    CacheConfig c = *this;
    c.maxUpdateWorkers = n;
    return c;
  }
  CacheConfig WithUpdateTimeout(Duration d) const {
    CacheConfig c = *this;
    c.fallbackTimeoutWhenStale = d;
    return c;
  }
  CacheConfig WithMaxUpdateTimeout(Duration d) const {
    CacheConfig c = *this;
    c.maxUpdateTimeout = d;
    return c;
  }
};

// 200 entries, 60 s, 50 workers, 200 ms stale wait, 10 min update time.
CacheConfig NewWCCacheConfig();
// The cache.* keys of the configuration.
CacheConfig CacheConfigFromSettings(const settings::Settings& s);
// As above with the capacity of cache.api_key_hash.max_items.
CacheConfig NewAPIKeyHashCacheConfigFromSettings(const settings::Settings& s);

}  // namespace brenvix::cache
