// Settings: options, defaults, validation and the trusted domains.
#include "client/xrm/configuration.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/core/duration.h"
#include "platform/core/text.h"
#include "platform/httpclient/httpclient.h"

#ifndef BRX_XRM_TRUSTED_DOMAINS
#error "BRX_XRM_TRUSTED_DOMAINS must be set by the build"
#endif

namespace xrm {

using brenvix::Fail;
using brenvix::Failf;
using brenvix::text::QuotePrintableOnly;

namespace {

constexpr std::string_view kLibraryName = "brenvoxrm-client-cpp";

// Splits at commas, trims blanks and drops empty items: "a, ,b," gives "a" and "b". Dropping them
// matters to HostIsTrusted, where an empty domain would equal the empty host of a URL that has
// none.
std::vector<std::string> SplitDomains(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Without this exit the last item would never end the loop: npos + 1 wraps to 0, so nothing
    // would be removed from the list.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Compares exactly, so a mode in other letter case is not accepted.
bool IsValidMode(std::string_view m) {
  return m == kAuthModeNone || m == kAuthModeAPIKey || m == kAuthModeBearerToken ||
         m == kAuthModeOAuth2TokenSource || m == kAuthModeBVXToken;
}

}  // namespace

// Stores the text only once it is known to be a mode; after an error the former value is still in
// place.
Status AuthorizationMode::Decode(std::string_view text) {
  if (!IsValidMode(text)) return Failf("unsupported auth mode: {}", text);
  value = std::string(text);
  return {};
}

// As with the mode, a failed parse leaves the stored timeout alone.
Status RequestTimeoutDuration::Decode(std::string_view text) {
  auto d = brenvix::ParseDuration(text);
  if (!d) {
    return Failf("{} is not a duration (numbers with units ns, us, ms, s, m or h, as in 1m30s)",
                 QuotePrintableOnly(text));
  }
  value = *d;
  return {};
}

std::string UserAgent::String() const {
  // Gives, for instance, "brenvoxrm-client-cpp gcc/13.2.0 linux/amd64".
  return fmt::format("{} {} {}/{}", kLibraryName, RuntimeVersion, OS, Arch);
}

UserAgent NewUserAgent() {
  // Clang has to be tested before GCC because it defines __GNUC__ as well and would otherwise be
  // reported as gcc.
  UserAgent ua;
#if defined(__clang__)
  ua.RuntimeVersion =
      fmt::format("clang/{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  ua.RuntimeVersion = fmt::format("gcc/{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  ua.RuntimeVersion = "c++/unknown";
#endif
#if defined(__linux__)
  ua.OS = "linux";
#elif defined(__APPLE__)
  ua.OS = "darwin";
#else
  ua.OS = "unknown";
#endif
#if defined(__x86_64__)
  ua.Arch = "amd64";
#elif defined(__aarch64__)
  ua.Arch = "arm64";
#else
  ua.Arch = "unknown";
#endif
  return ua;
}

// Checks that the text yields at least one certificate and then keeps the text itself; the parsed
// certificates serve only for counting and are freed at once.
Result<CertPool> CertPoolFromPEM(std::string pem) {
  // The BIO reads straight from pem's memory and makes no copy, so pem may be moved away only
  // after the last read, as the return below does.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Failf("cannot read certificates: out of memory");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  if (count == 0) return Failf("no PEM certificate found");
  return CertPool{std::move(pem)};
}

// Reads in binary mode so that the bytes reach the parser unchanged. A parse error is wrapped with
// the path, since CertPoolFromPEM knows nothing of the file.
Result<CertPool> LoadCertPoolFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: cannot read file", path);
  std::ostringstream text;
  text << in.rdbuf();
  auto pool = CertPoolFromPEM(text.str());
  if (!pool) return Fail(Error::Wrap(path, pool.error()));
  return pool;
}

// The map is created on first use, so an unset DefaultHeader means that none was ever added. A
// repeated name replaces the earlier value.
void Configuration::AddDefaultHeader(std::string name, std::string value) {
  if (!DefaultHeader) DefaultHeader.emplace();
  (*DefaultHeader)[std::move(name)] = std::move(value);
}

// Draws a number from 0 up to but not including n. For n of zero or less it returns 0 without
// asking the generator, as there is no range to draw from.
std::int64_t Configuration::Draw(std::int64_t n) const {
  if (n <= 0) return 0;
  // A supplied function takes over completely; its result is passed on without a range check.
  if (Random) return Random(n);
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The generator is shared by all configurations in the process and changes with each draw, so
  // threads must take turns.
  std::lock_guard lock(mu);
  // The distribution includes both ends, hence n - 1: for n = 3 it yields 0, 1 or 2.
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(gen);
}

// Like the options below, this captures its argument and copies it into the configuration when
// applied, so one option can be applied to several configurations. Nothing is checked here;
// ValidateConfig does that once all options have run.
ConfigOption WithHost(std::string host) {
  return [host = std::move(host)](Configuration& c) { c.Host = host; };
}
ConfigOption WithRequestTimeout(Duration timeout) {
  return [timeout](Configuration& c) { c.RequestTimeout.value = timeout; };
}
ConfigOption WithRateLimitMaxRetries(std::int64_t retries) {
  return [retries](Configuration& c) { c.RateLimit.MaxRetries = retries; };
}
// Takes a plain number of seconds, unlike the request timeout, which is a Duration.
ConfigOption WithRateLimitMaxBackOff(std::int64_t seconds) {
  return [seconds](Configuration& c) { c.RateLimit.MaxBackoff = seconds; };
}
ConfigOption WithUserAgent(std::string user_agent) {
  return [ua = std::move(user_agent)](Configuration& c) { c.UserAgent = ua; };
}
ConfigOption WithNoAuthorization() {
  return [](Configuration& c) { c.AuthorizationMode.value = std::string(kAuthModeNone); };
}
// Sets the token and the mode together, as the other credential options do, so the last of them
// decides the mode. After WithBearerToken and then WithBVXToken the bearer token is still stored,
// but CheckAuthorization looks only at the BVX token.
ConfigOption WithBVXToken(std::string token) {
  return [token = std::move(token)](Configuration& c) {
    c.BVXToken = token;
    c.AuthorizationMode.value = std::string(kAuthModeBVXToken);
  };
}
ConfigOption WithEnableHTTPDebug(bool on) {
  return [on](Configuration& c) { c.EnableHTTPDebug = on; };
}
ConfigOption WithEnableHTTPTrace(bool on) {
  return [on](Configuration& c) { c.EnableHTTPTrace = on; };
}
ConfigOption WithEnablePrintCurl(bool on) {
  return [on](Configuration& c) { c.EnablePrintCurl = on; };
}
ConfigOption WithTelemetry(bool on) {
  return [on](Configuration& c) { c.EnableTelemetry = on; };
}
// Expects a bare host name: HostIsTrusted compares it with the host taken from the URL, which has
// no scheme or port.
ConfigOption WithTrustedDomainOverride(std::string host_name) {
  return [h = std::move(host_name)](Configuration& c) { c.TrustedDomainOverride = h; };
}
ConfigOption WithTLSUseBundledCAs(bool on) {
  return [on](Configuration& c) { c.TLSUseBundledCAs = on; };
}
// The pool is moved once into shared, constant storage, so applying the option copies a pointer
// and not the certificate text.
ConfigOption WithTLSRootCAs(CertPool pool) {
  auto copy = std::make_shared<const CertPool>(std::move(pool));
  return [copy](Configuration& c) { c.TLSRootCAs = copy; };
}
// Adds to the features already present, for instance from an earlier option, and does not replace
// them. An empty list still creates the set, which keeps "no features" apart from "not set".
ConfigOption WithClientFeatures(std::vector<std::string> names) {
  return [names = std::move(names)](Configuration& c) {
    if (!c.ClientFeatures) c.ClientFeatures.emplace();
    c.ClientFeatures->insert(names.begin(), names.end());
  };
}
ConfigOption WithTeamName(std::string team) {
  return [team = std::move(team)](Configuration& c) { c.TeamName = team; };
}
ConfigOption WithAPIKey(std::string key_id, std::string key_secret) {
  return [id = std::move(key_id), secret = std::move(key_secret)](Configuration& c) {
    c.APIKey = id;
    c.APISecret = secret;
    c.AuthorizationMode.value = std::string(kAuthModeAPIKey);
  };
}
ConfigOption WithBearerToken(std::string token) {
  return [token = std::move(token)](Configuration& c) {
    c.BearerToken = token;
    c.AuthorizationMode.value = std::string(kAuthModeBearerToken);
  };
}
// The configuration shares ownership of the source. A null source is accepted here and makes
// CheckAuthorization fail later.
ConfigOption WithOAuth2TokenSource(std::shared_ptr<TokenSource> source) {
  return [source = std::move(source)](Configuration& c) {
    c.OAuth2TokenSource = source;
    c.AuthorizationMode.value = std::string(kAuthModeOAuth2TokenSource);
  };
}
// Sets the role alone and leaves the mode as it is, so it has to be combined with an option that
// supplies a credential.
ConfigOption WithWorkloadRole(std::string role) {
  return [role = std::move(role)](Configuration& c) { c.WorkloadRole = role; };
}
ConfigOption WithUserAgentHook(std::function<std::string()> hook) {
  return [hook = std::move(hook)](Configuration& c) { c.UserAgentHook = hook; };
}
ConfigOption WithProxyURL(std::string url) {
  return [url = std::move(url)](Configuration& c) { c.ProxyURL = url; };
}
ConfigOption WithTLSInsecureSkipVerify(bool on) {
  return [on](Configuration& c) { c.TLSInsecureSkipVerify = on; };
}
ConfigOption WithRoundTripper(std::shared_ptr<RoundTripper> transport) {
  return [t = std::move(transport)](Configuration& c) { c.RoundTripper = t; };
}
// Stores a bare pointer without taking ownership; the clock must outlive its use through the
// configuration.
ConfigOption WithClock(brenvix::Clock* clock) {
  return [clock](Configuration& c) { c.Clock = clock; };
}
ConfigOption WithRandom(std::function<std::int64_t(std::int64_t)> draw) {
  return [draw = std::move(draw)](Configuration& c) { c.Random = draw; };
}

// Writes the defaults through the same options that callers use. It overwrites these fields
// whatever they hold, so it has to run before the environment and the caller's options are
// applied.
void SetConfigDefaults(Configuration& cfg) {
  for (const ConfigOption& o : {
           WithUserAgent(NewUserAgent().String()),
           WithRequestTimeout(std::chrono::seconds(60)),
           WithRateLimitMaxBackOff(30),
           WithRateLimitMaxRetries(3),
           WithEnableHTTPDebug(false),
           WithEnableHTTPTrace(false),
           WithEnablePrintCurl(false),
           WithTelemetry(true),
           WithTLSUseBundledCAs(false),
       }) {
    o(cfg);
  }
}

// Builds the settings in layers, each able to override the one before: defaults, then the
// environment, then the options in their given order. A timeout option thus beats one from the
// environment, which beats the default of 60 seconds.
Result<std::shared_ptr<Configuration>> NewConfiguration(const std::vector<ConfigOption>& options,
                                                        const EnvLookup& getenv) {
  Configuration base;
  SetConfigDefaults(base);
  auto cfg = ReadConfigFromEnvironment(base, getenv);
  if (!cfg) return Fail(cfg.error());
  for (const ConfigOption& o : options) {
    // An empty option is skipped, so a caller can leave a slot in the list unfilled.
    if (o) o(*cfg);
  }
  // Runs last because an option may complete or correct what the environment left, such as a
  // missing secret.
  if (auto st = ValidateConfig(*cfg); !st) return Fail(st.error());
  return std::make_shared<Configuration>(std::move(*cfg));
}

// The list is fixed by the build and split on first use; later calls return the same vector.
const std::vector<std::string>& TrustedDomains() {
  static const std::vector<std::string> domains = SplitDomains(BRX_XRM_TRUSTED_DOMAINS);
  return domains;
}

// Each of these error functions builds its value once and returns a reference to it, so callers
// get the same error object each time.
const Error& ErrAPIKeyAuthMissing() {
  static const Error e(
      "when authorization Mode is set to 'APIKey', both 'APIKey' and 'APISecret' must be provided");
  return e;
}
const Error& ErrBVXTokenAuthMissing() {
  static const Error e("when authorization Mode is set to 'BVXToken', 'BVXToken' must be provided");
  return e;
}
const Error& ErrBearerTokenAuthMissing() {
  static const Error e(
      "when authorization Mode is set to 'BearerToken', 'BearerToken' must be provided");
  return e;
}
const Error& ErrOAuth2TokenSourceMissing() {
  static const Error e("oauth2 token source missing");
  return e;
}
// Also returned for a mode that is set but unknown, since CheckAuthorization ends here when no
// mode matches.
const Error& ErrAuthModeUnset() {
  static const Error e(
      "authorization mode config option must be set to one of [APIKey, BearerToken]");
  return e;
}
const Error& ErrTLSConflict() {
  static const Error e("TLSRootCAs and TLSInsecureSkipVerify cannot be set at the same time");
  return e;
}

Result<std::string> HostNameOf(std::string_view url) {
  // Errors quote the URL and its port masked, and only an error makes
  // them: a client, which reads its host here, is made on every fetch.
  auto quoted = [url] { return QuotePrintableOnly(brenvix::httpclient::RedactUrl(url)); };
  auto quoted_port = [url](std::string_view text) {
    return QuotePrintableOnly(brenvix::httpclient::RedactPort(url, text));
  };
  // The cast matters where char is signed: bytes of 0x80 and above would be negative and count as
  // control characters.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Failf("invalid URL {}: it holds a control character", quoted());
    }
  }
  // The fragment goes first, so a ":", "/" or "@" inside it cannot be taken for part of the scheme
  // or authority.
  std::string_view rest = url.substr(0, url.find('#'));
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = std::string_view::npos;
  // Stops at the first character that cannot belong to a scheme. In "my_host:80" that is the "_",
  // so colon stays unset; in "localhost:80" the scan reaches the colon and "localhost" counts as
  // the scheme, which leads to the empty host below.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Failf("invalid URL {}: the scheme before \":\" is empty", quoted());
      colon = i;
    }
    break;
  }
  if (colon == std::string_view::npos) {
    // A path: no host. A colon in its first segment reads as a scheme gone
    // wrong ("10.0.0.1:8443", "my_host:80"), which a URL parser refuses.
    std::string_view segment = rest.substr(0, rest.find('?'));
    // Only a colon before the first "/" or "?" is refused; "a/b:c" is a plain path.
    segment = segment.substr(0, segment.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Failf("invalid URL {}: no scheme, and a colon in the first path segment",
                   quoted());
    }
    // CheckTrustedDomain turns this into a refusal, because neither a listed domain nor a usable
    // override is empty.
    return std::string();
  }
  rest.remove_prefix(colon + 1);
  if (!rest.starts_with("//")) return std::string();  // opaque: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Bracketed hosts need their own branch because an IPv6 address contains colons, and the search
  // for the last colon would cut it apart.
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Failf("invalid URL {}: the IPv6 host lacks its \"]\"", quoted());
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Failf("invalid URL {}: {} after the host is no port", quoted(), quoted_port(after));
      }
      port = after.substr(1);
    }
    if (std::size_t zone = host.find('%'); zone != std::string_view::npos)
      host = host.substr(0, zone);
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char d : port) {
    if (d < '0' || d > '9') {
      return Failf("invalid URL {}: {} after the host is no port", quoted(),
                   quoted_port(":" + std::string(port)));
    }
  }
  // Skipped for a bracketed host, which was already cut out between its brackets.
  if (!authority.starts_with("[")) {
    // ASCII a host name cannot hold (non-ASCII bytes and escapes pass).
    for (char c : host) {
      if (c == ' ' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`') {
        return Failf("invalid URL {}: the host name holds {}", quoted(),
                     QuotePrintableOnly(std::string_view(&c, 1)));
      }
    }
  }
  return std::string(host);
}

// Accepts a listed domain itself or a name below it. For the domain "b.c", the host "a.b.c" passes
// because the character at 5 - 3 - 1 = 1 is a dot, while "ab.c" fails as index 0 holds "a". The
// size must be strictly greater, or that index would wrap below zero. Letter case counts.
bool HostIsTrusted(const Configuration& cfg, std::string_view host) {
  for (const std::string& domain : TrustedDomains()) {
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  // The override must equal the whole host; names below it are not accepted.
  return !cfg.TrustedDomainOverride.empty() && cfg.TrustedDomainOverride == host;
}

// An unreadable host URL is reported as such, ahead of any question of trust. The two messages
// differ so that a set but unmatched override shows up beside the host.
Status CheckTrustedDomain(const Configuration& cfg) {
  auto host = HostNameOf(cfg.Host);
  if (!host) return Fail(host.error());
  if (HostIsTrusted(cfg, *host)) return {};
  if (cfg.TrustedDomainOverride.empty()) {
    return Failf("configured api host is not within a trusted domain.  host: {}",
                 QuotePrintableOnly(*host));
  }
  return Failf("configured api host is not within a trusted domain.  host: {}, override: {}",
               QuotePrintableOnly(*host), QuotePrintableOnly(cfg.TrustedDomainOverride));
}

// Looks only at the fields of the chosen mode, so leftovers from another credential option neither
// help nor hurt.
Status CheckAuthorization(const Configuration& cfg) {
  const std::string& m = cfg.AuthorizationMode.value;
  if (m == kAuthModeNone) return {};
  if (m == kAuthModeAPIKey) {
    if (cfg.APIKey.empty() || cfg.APISecret.empty()) return Fail(ErrAPIKeyAuthMissing());
    return {};
  }
  if (m == kAuthModeBVXToken) {
    if (cfg.BVXToken.empty()) return Fail(ErrBVXTokenAuthMissing());
    return {};
  }
  if (m == kAuthModeBearerToken) {
    if (cfg.BearerToken.empty()) return Fail(ErrBearerTokenAuthMissing());
    return {};
  }
  if (m == kAuthModeOAuth2TokenSource) {
    if (!cfg.OAuth2TokenSource) return Fail(ErrOAuth2TokenSourceMissing());
    return {};
  }
  // Reached by an empty mode and by text that none of the branches knows, so a new mode needs its
  // own branch above.
  return Fail(ErrAuthModeUnset());
}

// Own root certificates have no effect when verification is off, so setting both is treated as a
// contradiction.
Status CheckTLSConfig(const Configuration& cfg) {
  if (cfg.TLSRootCAs && cfg.TLSInsecureSkipVerify) return Fail(ErrTLSConflict());
  return {};
}

// Reports only the first failure, in a fixed order: with an untrusted host and a missing secret,
// the caller sees the host error.
Status ValidateConfig(const Configuration& cfg) {
  if (auto st = CheckTrustedDomain(cfg); !st) return st;
  if (auto st = CheckAuthorization(cfg); !st) return st;
  return CheckTLSConfig(cfg);
}

}  // namespace xrm
