/*
 * Copies settings into a JWKSConfig as they stand; the manager clamps the worker count when it
 * builds its cache.
 */
#include "token-issuer/authenticator/jwt/jwks_config.h"

#include "platform/settings/settings.h"

namespace brenvix::authenticator::jwt {

JWKSConfig NewJWKSConfigFromSettings(const settings::Settings& s) {
  JWKSConfig c;
  c.MinRefreshInterval = s.GetDuration("jwks.min_refresh_interval");
  c.MaxRefreshInterval = s.GetDuration("jwks.max_refresh_interval");
  c.HTTPWorkers = s.GetInt("jwks.http_workers");
  c.RegisterTimeout = s.GetDuration("jwks.register_timeout");
  // skipLogs stays unset here, so ShouldSkip returns false for every level.
  return c;
}

}  // namespace brenvix::authenticator::jwt
