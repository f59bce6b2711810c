/*
 * Builds the server's configuration from a port or from the settings, checks it, and turns its TLS
 * part into TLSSettings. The "With" methods leave their own object unchanged and return an altered
 * copy, so calls can be chained but the result must be kept. The builders do not call Validate: a
 * configuration read from the settings may still break its rules, and the caller has to check it
 * before use.
 */
#include "token-issuer/servertools/server_config.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/core/duration.h"
#include "platform/settings/settings.h"
#include "token-issuer/servertools/tls.h"

namespace brenvix::servertools {

ServerConfig NewServerConfig(int port) {
  ServerConfig c;
  c.Port = port;
  return c;
}

ServerConfig ServerConfig::WithTLS(const TLSConfig& tls) const {
  ServerConfig c = *this;
  c.ServeTLS = true;
  c.TLSCfg = tls;
  return c;
}

ServerConfig ServerConfig::WithServiceName(std::string name) const {
  ServerConfig c = *this;
  c.ServiceName = std::move(name);
  return c;
}

ServerConfig ServerConfig::WithMinFailureDuration(Duration d) const {
  ServerConfig c = *this;
  c.MinFailureDuration = d;
  return c;
}

ServerConfig ServerConfig::WithRequestTimeout(Duration d) const {
  ServerConfig c = *this;
  c.RequestTimeout = d;
  return c;
}

// Stops at the first broken rule, so an error names one problem even when there are several. A
// grace of zero passes, while a request timeout of zero does not.
Status ServerConfig::Validate() const {
  constexpr std::string_view kPrefix = "ServerConfig validation error: ";
  if (Port < 1 || Port > 65535) return Failf("{}invalid port: {}`", kPrefix, Port);
  if (ServeTLS && !TLSCfg) {
    return Failf("{}both certFile and keyFile must be set when ServeTLS is true", kPrefix);
  }
  if (MaxRequestBodyBytes <= 0) {
    return Failf("{}MaxRequestBodyBytes must be positive, got: {}", kPrefix, MaxRequestBodyBytes);
  }
  if (RequestTimeout <= Duration::zero()) {
    return Failf("{}RequestTimeout must be positive, got: {}", kPrefix,
                 FormatDuration(RequestTimeout));
  }
  if (WriteTimeoutGrace < Duration::zero()) {
    return Failf("{}WriteTimeoutGrace must not be negative, got: {}", kPrefix,
                 FormatDuration(WriteTimeoutGrace));
  }
  return {};
}

std::string ServerConfig::GetAddr() const { return fmt::format(":{}", Port); }

Result<std::shared_ptr<TLSSettings>> ServerConfig::BuildTLSConfig(const Context& ctx) const {
  // Without TLS this is a success that holds a null pointer, so callers must test the pointer as
  // well as the result.
  if (!ServeTLS) return std::shared_ptr<TLSSettings>();
  // The namespace qualifier is needed: the plain name would find this member function instead.
  auto built = servertools::BuildTLSConfig(TLSCfg ? &*TLSCfg : nullptr, ctx);
  if (!built) {
    return Fail(
        Error::Wrap("we want to serve TLS, but an error occurred while building TLS config occured",
                    built.error()));
  }
  return std::move(*built);
}

ServerConfig NewServerConfigFromEnv(const settings::Settings& cfg) {
  // Saturated, not truncated: a port beyond int must fail validation rather
  // than wrap to some other, valid port.
  const std::int64_t port = std::clamp<std::int64_t>(
      cfg.GetInt("server.port"), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  // A setting of 4294967739 would truncate to port 443; clamped, it becomes 2147483647, which
  // Validate rejects.
  ServerConfig c = NewServerConfig(static_cast<int>(port));
  if (std::string name = cfg.GetString("datadog.service"); !name.empty()) {
    c.ServiceName = std::move(name);
  }
  // Zero or less keeps the value the configuration already has, so a setting of 0 does not switch
  // off this delay or the timeout below.
  if (Duration d = cfg.GetDuration("server.min_failure_duration"); d > Duration::zero()) {
    c.MinFailureDuration = d;
  }
  if (Duration d = cfg.GetDuration("server.timeout"); d > Duration::zero()) c.RequestTimeout = d;
  c.SendNoCacheHeadersForConjur = cfg.GetBool("security.no_cache_headers");
  // WithTLS sets the flag and the TLS configuration together, which is the pairing Validate asks
  // for.
  if (cfg.GetBool("tls.enabled")) c = c.WithTLS(NewTLSConfig(cfg));
  return c;
}

TLSConfig NewTLSConfig(const settings::Settings& cfg) {
  TLSConfig t;
  t.CertificatePath = cfg.GetString("tls.cert");
  t.CertificateKeyPath = cfg.GetString("tls.key");
  t.CAPath = cfg.GetString("tls.ca");
  // One setting fills both CA paths, so changing "tls.ca" affects both uses.
  t.ClientCAPath = t.CAPath;
  t.AllowReloading = cfg.GetBool("tls.allow_reloading");
  t.TLSMinVersion = cfg.GetUint16("tls.min_version");
  // Zero counts as not set. In the protocol's numbering 0x0303 is TLS 1.2 and 0x0304, the default
  // maximum below, is TLS 1.3.
  if (t.TLSMinVersion == 0) t.TLSMinVersion = 0x0303;
  t.TLSMaxVersion = cfg.GetUint16("tls.max_version");
  if (t.TLSMaxVersion == 0) t.TLSMaxVersion = 0x0304;
  t.CertificateReloadInterval = cfg.GetDuration("tls.cert_reload_interval");
  // Keeps the interval positive whatever the setting holds: zero and negative values become one
  // hour.
  if (t.CertificateReloadInterval <= Duration::zero()) {
    t.CertificateReloadInterval = std::chrono::hours(1);
  }
  return t;
}

}  // namespace brenvix::servertools
