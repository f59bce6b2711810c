// Settings of the JWKS manager and its key-set cache.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/core/clock.h"
#include "platform/logging/logger.h"

namespace brenvix::settings {
class Settings;
}

namespace brenvix::authenticator::jwt {

struct JWKSConfig {
  Duration MinRefreshInterval{};  // shortest time between two fetches of one URL
  Duration MaxRefreshInterval{};  // longest time between two fetches of one URL
  std::int64_t HTTPWorkers = 0;   // fetches running at once
  Duration RegisterTimeout{};     // wait for a first fetch; zero or less: no limit of its own
  // Levels at or below it are kept from the key-set cache's sinks.
  std::optional<logging::Level> skipLogs;

  bool ShouldSkip(logging::Level level) const { return skipLogs && level <= *skipLogs; }
  JWKSConfig WithSkipLogs(logging::Level level) const {
    JWKSConfig c = *this;
    c.skipLogs = level;
    return c;
  }
};

// jwks.min_refresh_interval, jwks.max_refresh_interval, jwks.http_workers
// and jwks.register_timeout; never fails.
JWKSConfig NewJWKSConfigFromSettings(const settings::Settings& s);

}  // namespace brenvix::authenticator::jwt
