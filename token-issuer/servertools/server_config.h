// Settings of the main listener and their reading from the configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace brenvix::settings {
class Settings;
}

namespace brenvix::servertools {

class TLSSettings;

inline constexpr std::int64_t kMaxRequestBodyBytes = 1 << 20;

struct TLSConfig {
  std::string CertificatePath;
  std::string CertificateKeyPath;
  std::string CAPath;
  std::string ClientCAPath;
  bool AllowReloading = false;
  std::uint16_t TLSMinVersion = 0x0303;
  std::uint16_t TLSMaxVersion = 0x0304;
  Duration CertificateReloadInterval = std::chrono::hours(1);
};

// A plain value: the builders return changed copies.
struct ServerConfig {
  int Port = 0;
  bool ServeTLS = false;
  std::optional<TLSConfig> TLSCfg;
  std::int64_t MaxRequestBodyBytes = kMaxRequestBodyBytes;
  std::string ServiceName = "token-issuer";
  Duration MinFailureDuration = std::chrono::seconds(1);
  Duration RequestTimeout = std::chrono::seconds(60);
  Duration WriteTimeoutGrace = std::chrono::seconds(10);
  bool SendNoCacheHeadersForConjur = false;

  ServerConfig WithTLS(const TLSConfig& tls) const;
  ServerConfig WithServiceName(std::string name) const;
  ServerConfig WithMinFailureDuration(Duration d) const;
  ServerConfig WithRequestTimeout(Duration d) const;

  // The first failing check, as "ServerConfig validation error: ...".
  Status Validate() const;
  // ":" and the port: every interface.
  std::string GetAddr() const;
  // No TLS: nullptr. Otherwise the listener's TLS settings, with the
  // reload task started on `ctx` when reloading is allowed.
  Result<std::shared_ptr<TLSSettings>> BuildTLSConfig(const Context& ctx) const;
};

ServerConfig NewServerConfig(int port);

// The main listener's time-outs, which the readiness port shares: idle
// keep-alive connections fall under the read time-out.
inline constexpr Duration kReadTimeout = std::chrono::seconds(60);
inline constexpr Duration kReadHeaderTimeout = std::chrono::seconds(20);
// A TLS handshake takes a few round trips: one unfinished after this long
// is closed, so that stalled ones cannot hold the listener for the read
// time-out. At the main listener's caps an unfinished one also makes room
// for a new connection (connection_caps.h).
inline constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
// A probe sends its request at once: a connection to the readiness port
// that sends nothing for this long is closed, so that idle clients cannot
// crowd the probes out.
inline constexpr Duration kReadinessFirstByteTimeout = std::chrono::seconds(5);

ServerConfig NewServerConfigFromEnv(const settings::Settings& cfg);
TLSConfig NewTLSConfig(const settings::Settings& cfg);

}  // namespace brenvix::servertools
