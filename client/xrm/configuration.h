// The settings of one APIClient: built-in defaults, then the process
// environment (BRENVOXRM_<KEY>, else the bare <KEY>), then the caller's
// options, then validation (trusted domain, authorization, TLS).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"

namespace xrm {

using brenvix::Duration;
using brenvix::Error;
using brenvix::Result;
using brenvix::Status;

// How each request is authorized. Valid texts, compared exactly: "None",
// "APIKey", "BearerToken", "OAuth2TokenSource", "BVXToken"; the empty text
// means that no mode was chosen.
struct AuthorizationMode {
  std::string value;
  // Stores `text` when it is one of the five names; otherwise fails with
  // "unsupported auth mode: <text>" and leaves the mode unchanged.
  Status Decode(std::string_view text);
  friend bool operator==(const AuthorizationMode&, const AuthorizationMode&) = default;
};
inline constexpr std::string_view kAuthModeNone = "None";
inline constexpr std::string_view kAuthModeAPIKey = "APIKey";
inline constexpr std::string_view kAuthModeBearerToken = "BearerToken";
inline constexpr std::string_view kAuthModeOAuth2TokenSource = "OAuth2TokenSource";
inline constexpr std::string_view kAuthModeBVXToken = "BVXToken";

// The time limit of one HTTP exchange.
struct RequestTimeoutDuration {
  Duration value{0};
  // Reads a duration text ("90s", "1m30s", "1.5h"); on failure the value is
  // unchanged.
  Status Decode(std::string_view text);
};

struct RateLimitConfig {
  std::int64_t MaxRetries = 0;
  std::int64_t MaxBackoff = 0;  // seconds
};

// The User-Agent parts captured at build time.
struct UserAgent {
  std::string RuntimeVersion;
  std::string OS;
  std::string Arch;
  std::string String() const;
};
UserAgent NewUserAgent();

// Trusted root certificates (PEM text of one or more certificates).
struct CertPool {
  std::string pem;
};
// Reads a PEM file; fails when it holds no certificate.
Result<CertPool> LoadCertPoolFromFile(const std::string& path);
Result<CertPool> CertPoolFromPEM(std::string pem);

struct OAuth2Token {
  std::string AccessToken;
  std::string TokenType;
};
// Yields an access token and its type, or an error.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<OAuth2Token> Token() = 0;
};

// An HTTP transport that can replace the client's own.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<brenvix::httpclient::Response> RoundTrip(
      const brenvix::Context& ctx, const brenvix::httpclient::Request& request) = 0;
};

struct Configuration {
  std::string Host;
  std::string TeamName;
  std::optional<std::map<std::string, std::string>> DefaultHeader;
  std::string UserAgent;
  std::string TrustedDomainOverride;
  RequestTimeoutDuration RequestTimeout;
  RateLimitConfig RateLimit;
  xrm::AuthorizationMode AuthorizationMode;
  std::string BearerToken;
  std::string APIKey;
  std::string APISecret;
  std::shared_ptr<TokenSource> OAuth2TokenSource;
  std::string BVXToken;
  std::string WorkloadRole;
  bool TLSUseBundledCAs = false;
  bool TLSInsecureSkipVerify = false;
  std::shared_ptr<const CertPool> TLSRootCAs;
  std::string ProxyURL;
  std::shared_ptr<xrm::RoundTripper> RoundTripper;
  bool EnableHTTPDebug = false;
  bool EnableHTTPTrace = false;
  bool EnablePrintCurl = false;
  bool EnableTelemetry = false;
  std::function<std::string()> UserAgentHook;
  std::optional<std::set<std::string>> ClientFeatures;

  // Not settings of the product's API: seams for tests and embedding.
  // The clock of retry waits and token expiry (nullptr: the system clock).
  brenvix::Clock* Clock = nullptr;
  // Uniform draw from [0, n); nullptr: a shared thread-safe generator.
  std::function<std::int64_t(std::int64_t n)> Random;

  // Sets the default-header entry `name` (creating the map when absent).
  void AddDefaultHeader(std::string name, std::string value);
  brenvix::Clock& GetClock() const { return Clock ? *Clock : brenvix::SystemClock(); }
  std::int64_t Draw(std::int64_t n) const;
};

using ConfigOption = std::function<void(Configuration&)>;

ConfigOption WithHost(std::string host);
ConfigOption WithRequestTimeout(Duration timeout);
ConfigOption WithRateLimitMaxRetries(std::int64_t retries);
ConfigOption WithRateLimitMaxBackOff(std::int64_t seconds);
ConfigOption WithUserAgent(std::string user_agent);
ConfigOption WithNoAuthorization();
ConfigOption WithBVXToken(std::string token);
ConfigOption WithEnableHTTPDebug(bool on);
ConfigOption WithEnableHTTPTrace(bool on);
ConfigOption WithEnablePrintCurl(bool on);
ConfigOption WithTelemetry(bool on);
ConfigOption WithTrustedDomainOverride(std::string host_name);
ConfigOption WithTLSUseBundledCAs(bool on);
// The pool is copied when the option is made.
ConfigOption WithTLSRootCAs(CertPool pool);
ConfigOption WithClientFeatures(std::vector<std::string> names);

// Further options for fields the environment alone would set.
ConfigOption WithTeamName(std::string team);
ConfigOption WithAPIKey(std::string key_id, std::string key_secret);  // mode "APIKey"
ConfigOption WithBearerToken(std::string token);                      // mode "BearerToken"
ConfigOption WithOAuth2TokenSource(std::shared_ptr<TokenSource> source);
ConfigOption WithWorkloadRole(std::string role);
ConfigOption WithUserAgentHook(std::function<std::string()> hook);
ConfigOption WithProxyURL(std::string url);
ConfigOption WithTLSInsecureSkipVerify(bool on);
ConfigOption WithRoundTripper(std::shared_ptr<RoundTripper> transport);
ConfigOption WithClock(brenvix::Clock* clock);
ConfigOption WithRandom(std::function<std::int64_t(std::int64_t)> draw);

// Defaults, environment, options, validation. The environment is read
// through `getenv` (nullptr: the process environment).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
Result<std::shared_ptr<Configuration>> NewConfiguration(const std::vector<ConfigOption>& options,
                                                        const EnvLookup& getenv = nullptr);

// The steps of NewConfiguration.
void SetConfigDefaults(Configuration& cfg);
Result<Configuration> ReadConfigFromEnvironment(const Configuration& cfg, const EnvLookup& getenv);

// A variable of the environment step that is set: the field it sets and the
// name it was read under (the prefixed one when set, else the bare one).
struct EnvVariable {
  std::string field;
  std::string name;
};
// The defaults and the environment as every new client reads them, with
// the variables that set a field, in field order; fails as the environment
// step does.
struct EnvironmentReading {
  Configuration config;
  std::vector<EnvVariable> variables;
};
Result<EnvironmentReading> ReadEnvironmentOnDefaults(const EnvLookup& getenv = nullptr);
Status ValidateConfig(const Configuration& cfg);
Status CheckTrustedDomain(const Configuration& cfg);
// Whether the trusted-domain rule admits `host` (a host name without port):
// one of the trusted domains or a subdomain of one, or the override.
bool HostIsTrusted(const Configuration& cfg, std::string_view host);
Status CheckAuthorization(const Configuration& cfg);
Status CheckTLSConfig(const Configuration& cfg);

// The built-in trusted domains (a build setting).
const std::vector<std::string>& TrustedDomains();

// The shared validation failures, recognisable by identity (Error::Is).
const Error& ErrAPIKeyAuthMissing();
const Error& ErrBVXTokenAuthMissing();
const Error& ErrBearerTokenAuthMissing();
const Error& ErrOAuth2TokenSourceMissing();
const Error& ErrAuthModeUnset();  // also the request-time failure of an unknown mode
const Error& ErrTLSConflict();

// The host name of a URL as a lenient URL parser reads it: without port,
// userinfo or IPv6 brackets; empty for a text without scheme and "//".
Result<std::string> HostNameOf(std::string_view url);

}  // namespace xrm
