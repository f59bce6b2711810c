#include "cmd/brenvix-token-issuer/config.h"

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/httpclient/httpclient.h"
#include "platform/settings/check.h"
#include "token-issuer/hclconfig/codec.h"
#include "token-issuer/servertools/connection_caps.h"
#include "token-issuer/servertools/server_config.h"
#include "token-issuer/servertools/tls.h"

namespace brenvix::cmd {

Result<settings::Settings> LoadConfigWith(const FlagValues& flags,
                                          std::map<std::string, std::string> environment,
                                          std::string config_dir) {
  settings::LoadOptions o;
  o.environment = std::move(environment);
  o.config_dir = std::move(config_dir);
  o.config_name = std::string(kConfigName);
  o.decode = hclconfig::Codec().AsDecoder();
  o.flags = flags.given;
  o.flag_defaults = flags.defaults;
  return settings::LoadConfig(std::move(o));
}

namespace {

// The program's version, set by the build.
constexpr std::string_view kVersion = BRX_ISSUER_VERSION;
constexpr std::uint16_t kTLS12 = 0x0303;
constexpr std::uint16_t kTLS13 = 0x0304;

// An http or https URL with a host, as an outbound call can use it.
bool IsHttpURLWithHost(std::string_view text) {
  auto url = httpclient::ParseUrl(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

Status Refuse(std::string_view key, std::string_view what, std::string_view value) {
  return Failf("invalid configuration: {} must be {}, got: {}", key, what,
               text::Quote(httpclient::RedactUrl(value)));
}

}  // namespace

Status ValidateSettings(const settings::Settings& s) {
  if (auto st = settings::CheckValues(s); !st) return st;
  // A bare host name has no scheme: the product client's trusted-domain
  // check refuses it, naming it.
  if (const std::string host = s.GetString("bvx_api_host"); host.find("://") != std::string::npos) {
    auto url = httpclient::ParseUrl(host);
    if (url && url->scheme != "http" && url->scheme != "https") {
      return Refuse("bvx_api_host", "an http or https URL", host);
    }
  }
  // With fail-open on, a URL that cannot be asked would admit every client.
  if (const std::string url = s.GetString("derp.verify_client_url");
      !url.empty() && !IsHttpURLWithHost(url)) {
    return Refuse("derp.verify_client_url", "an http or https URL with a host", url);
  }
  // The listener speaks TLS 1.2 and 1.3 only: its 1.2 suites are all
  // AEAD, which older versions cannot use, so no lower bound can serve.
  std::uint16_t versions[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::string_view key = i == 0 ? "tls.min_version" : "tls.max_version";
    const std::uint16_t v = s.GetUint16(key);
    if (v != 0 && v != kTLS12 && v != kTLS13) {
      return Refuse(key, "771 (TLS 1.2) or 772 (TLS 1.3)", s.GetString(key));
    }
    versions[i] = v;
  }
  if (versions[0] == kTLS13 && versions[1] == kTLS12) {
    return Refuse("tls.max_version", "at least tls.min_version (772)",
                  s.GetString("tls.max_version"));
  }
  // The readiness server would bind the main port beside the listener and
  // take a share of its connections, or fail, each probe then answered by
  // whichever got the connection.
  if (s.GetInt("server.health_port") == s.GetInt("server.port")) {
    return Refuse("server.health_port", "another port than server.port",
                  s.GetString("server.health_port"));
  }
  // An empty path would fail later as "open : no such file or directory",
  // naming nothing.
  if (s.GetBool("tls.enabled")) {
    for (std::string_view key : {"tls.cert", "tls.key"}) {
      if (s.GetString(key).empty()) {
        return Refuse(key, "the path of a PEM file when tls.enabled is on", "");
      }
    }
  }
  return {};
}

std::vector<Notice> FileNotices(const settings::Settings& s) {
  std::vector<std::string> unknown = s.UnknownFileKeys();
  if (unknown.empty()) return {};
  return {Notice{"unknown keys in the configuration file are ignored",
                 {{"file", s.ConfigFileUsed()}, {"keys", std::move(unknown)}}}};
}

Notice StartupSummary(const settings::Settings& s) {
  std::vector<std::string> features;
  for (auto [key, name] :
       {std::pair{"features.api_enabled", "api"}, std::pair{"features.conjur_enabled", "conjur"},
        std::pair{"features.derp_enabled", "derp"},
        std::pair{"protocol_diagnostics.enabled", "protocol_diagnostics"}}) {
    if (s.GetBool(key)) features.emplace_back(name);
  }
  const servertools::ServerConfig server = servertools::NewServerConfigFromEnv(s);
  logging::Value reload("off");
  if (server.ServeTLS && server.TLSCfg && server.TLSCfg->AllowReloading) {
    reload = servertools::ReloadIntervalFor(server.TLSCfg->CertificateReloadInterval);
  }
  const std::string& file = s.ConfigFileUsed();
  return Notice{"starting token issuer",
                {{"version", std::string(kVersion)},
                 {"config_file", file.empty() ? std::string("none") : file},
                 {"bvx_api_host", httpclient::RedactUrl(s.GetString("bvx_api_host"))},
                 {"features", std::move(features)},
                 {"tls", server.ServeTLS},
                 {"tls_reload_interval", std::move(reload)},
                 {"max_connections", servertools::MainConnectionCap()},
                 {"max_handshakes", servertools::MainHandshakeCap()}}};
}

Result<settings::Settings> loadConfig(int argc, char** argv) {
  FlagValues flags = ParseFlagsOrExit(argc, argv);
  auto loaded = LoadConfigWith(flags, settings::ProcessEnvironment());
  if (!loaded) return loaded;
  if (auto valid = ValidateSettings(*loaded); !valid) return Fail(valid.error());
  return loaded;
}

}  // namespace brenvix::cmd
