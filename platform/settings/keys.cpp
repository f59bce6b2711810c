/*
 * Holds the table that gives each configuration key its type, default text, environment names and
 * limits, and answers lookups over it. The table is built on first use and does not change
 * afterwards; the section names are derived from its dotted keys, also once. Callers get views and
 * pointers into this static storage, so they own nothing and need not copy. The settings layers
 * take their defaults and variable names from here, and the checks of the configuration file use
 * the same rows to tell known keys and sections from unknown ones.
 */
#include "platform/settings/keys.h"

#include <algorithm>

namespace brenvix::settings {
namespace {

using enum KeyType;
// Marks a row without a default. BaseLayers then enters nothing in the defaults layer, so a lookup
// can go on to the flag defaults; an empty text would be entered as a default and stop it there.
constexpr std::nullopt_t kNone = std::nullopt;

// Limits: ports from 1 to 65535 (0 where the reader gives 0 a meaning);
// no duration negative, and time-outs and waits above zero (zero stays
// allowed where the reader takes it for its default: server.timeout,
// server.min_failure_duration, tls.cert_reload_interval and the key-set
// intervals); counts of items at least 1, of workers and buffered key
// pairs from 1 to the maxima of keys.h.
const std::vector<KeyEntry>& Table() {
  // Being local to the function, the table is complete for whichever caller comes first, even
  // during static initialization. Write keys in lower case, because section names keep the
  // spelling used here and are compared exactly with lower-cased file names. Give each key one
  // row, since FindKey stops at the first match. Duration defaults need a unit: "60" would be read
  // as 60ns. Environment names are tried from left to right, so DD_AGENT_HOST wins over the second
  // name in its row. A row that ends without limits takes kAnyValue, and Limits{1} sets only the
  // lower bound.
  static const std::vector<KeyEntry> table = {
      // Server, features and the product address.
      {"server.port", kInt, "20000", {"TOKEN_ISSUER_PORT"}, kPort},
      {"server.health_port", kInt, "21808", {"TOKEN_ISSUER_HEALTH_PORT"}, kPort},
      {"server.timeout", kDuration, "60s", {"TOKEN_ISSUER_TIMEOUT"}, kZeroOrMore},
      {"server.min_failure_duration",
       kDuration,
       "1s",
       {"TOKEN_ISSUER_MIN_FAILURE_DURATION"},
       kZeroOrMore},
      {"server.skip_health_check_logs", kBool, "true", {"TOKEN_ISSUER_SKIP_HEALTH_CHECK_LOGS"}},
      {kServerTokenAudience, kString, kDefaultTokenAudience, {"TOKEN_ISSUER_TOKEN_AUDIENCE"}},
      {"features.api_enabled", kBool, "true", {"TOKEN_ISSUER_API_ENABLED"}},
      {"features.conjur_enabled", kBool, "false", {"TOKEN_ISSUER_CONJUR_API_ENABLED"}},
      {"features.derp_enabled", kBool, "false", {"TOKEN_ISSUER_DERP_ENABLED"}},
      {"bvx_api_host", kString, kNone, {}},
      // TLS of the main listener (and the CA of the product client).
      {"tls.enabled", kBool, "true", {"QDX_USE_TLS"}},
      {"tls.cert", kString, kNone, {"QDX_CERT"}},
      {"tls.key", kString, kNone, {"QDX_CERT_KEY"}},
      {"tls.ca", kString, kNone, {"QDX_CA"}},
      {"tls.allow_reloading", kBool, kNone, {"QDX_CERT_ALLOW_RELOADING"}},
      {"tls.cert_reload_interval", kDuration, "1h", {"QDX_TLS_CERT_RELOAD_INTERVAL"}, kZeroOrMore},
      {"tls.min_version", kUint16, kNone, {"QDX_TLS_MIN_VERSION"}},
      {"tls.max_version", kUint16, kNone, {"QDX_TLS_MAX_VERSION"}},
      // Security switches.
      {"security.disable_core_dumps", kBool, "false", {"TOKEN_ISSUER_DISABLE_CORE_DUMPS"}},
      {"security.mlockall", kBool, "false", {"TOKEN_ISSUER_MLOCKALL"}},
      {"security.no_cache_headers", kBool, "true", {"TOKEN_ISSUER_CONJUR_SEND_NO_CACHE_HEADERS"}},
      {"security.enable_hardcoded_secrets",
       kBool,
       "false",
       {"TOKEN_ISSUER_ENABLE_HARDCODED_CONJUR_SECRETS"}},
      {"security.enable_stub_authorization",
       kBool,
       "false",
       {"TOKEN_ISSUER_ENABLE_STUB_CONJUR_AUTHORIZATION"}},
      // Caches, key sets and RSA key generation.
      {"cache.ttl", kDuration, "1m", {"TOKEN_ISSUER_CACHE_TTL"}, kZeroOrMore},
      {"cache.max_items", kInt, "200", {"TOKEN_ISSUER_CACHE_MAX_ITEMS"}, Limits{1}},
      {"cache.api_key_hash.max_items",
       kInt,
       "2000",
       {"TOKEN_ISSUER_API_KEY_HASH_CACHE_MAX_ITEMS"},
       Limits{1}},
      {"cache.update_response_timeout",
       kDuration,
       "200ms",
       {"TOKEN_ISSUER_CACHE_UPDATE_RESPONSE_TIMEOUT"},
       kPositive},
      {"cache.max_update_timeout",
       kDuration,
       "3m",
       {"TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT"},
       kPositive},
      {"cache.max_workers",
       kInt,
       "50",
       {"TOKEN_ISSUER_CACHE_MAX_WORKERS"},
       Count(kMaxCacheWorkers)},
      {"jwks.min_refresh_interval",
       kDuration,
       "5m",
       {"TOKEN_ISSUER_JWKS_MIN_REFRESH_INTERVAL"},
       kZeroOrMore},
      {"jwks.max_refresh_interval",
       kDuration,
       "15m",
       {"TOKEN_ISSUER_JWKS_MAX_REFRESH_INTERVAL"},
       kZeroOrMore},
      {"jwks.http_workers",
       kInt,
       "10",
       {"TOKEN_ISSUER_JWKS_HTTP_WORKERS"},
       Count(kMaxJWKSHTTPWorkers)},
      {"jwks.register_timeout",
       kDuration,
       "20s",
       {"TOKEN_ISSUER_JWKS_REGISTER_TIMEOUT"},
       kPositive},
      {"keygen.workers", kInt, "4", {"TOKEN_ISSUER_KEYGEN_WORKERS"}, Count(kMaxKeygenWorkers)},
      {"keygen.buffer_size",
       kInt,
       "1000",
       {"TOKEN_ISSUER_KEYGEN_BUFFER_SIZE"},
       Count(kMaxKeygenBufferSize)},
      // Conjur mapping file, DERP relay and protocol diagnostics.
      {"mimic.conjur", kString, kNone, {"TOKEN_ISSUER_CONJUR_MIMIC_CONFIG_PATH"}},
      {"derp.mesh_psk_file", kString, kNone, {"TOKEN_ISSUER_DERP_MESH_PSK_FILE"}},
      {"derp.mesh_with", kStringSlice, kNone, {"TOKEN_ISSUER_DERP_MESH_WITH"}},
      {"derp.verify_client_url", kString, kNone, {"TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL"}},
      {"derp.verify_client_url_fail_open",
       kBool,
       "false",
       {"TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL_FAIL_OPEN"}},
      {"derp.stun_enabled", kBool, "false", {"TOKEN_ISSUER_DERP_STUN_ENABLED"}},
      {"derp.stun_port", kInt, "3478", {"TOKEN_ISSUER_DERP_STUN_PORT"}},
      {"protocol_diagnostics.enabled",
       kBool,
       "false",
       {"TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_ENABLED"}},
      {"protocol_diagnostics.beacon_keys",
       kString,
       kNone,
       {"TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_BEACON_KEYS"}},
      {"protocol_diagnostics.probe_derp_url",
       kString,
       kNone,
       {"TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_DERP_URL"}},
      {"protocol_diagnostics.probe_key",
       kString,
       kNone,
       {"TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_KEY"}},
      {"protocol_diagnostics.probe_psk",
       kString,
       kNone,
       {"TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_PSK"}},
      {"protocol_diagnostics.probe_insecure",
       kBool,
       kNone,
       {"TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_INSECURE"}},
      // Datadog telemetry.
      {"datadog.type", kString, kNone, {"QDX_TELEMETRY_TYPE"}},
      {"datadog.agent_host", kString, kNone, {"DD_AGENT_HOST", "QDX_TELEMETRY_DATADOG_AGENT_HOST"}},
      {"datadog.trace_port", kInt, "8126", {"DD_TRACE_AGENT_PORT"}, kPortOrZero},
      {"datadog.statsd_port",
       kInt,
       "8125",
       {"DD_DOGSTATSD_PORT", "QDX_TELEMETRY_DATADOG_DOGSTATSD_PORT"},
       kPortOrZero},
      {"datadog.env", kString, "local", {"DD_ENV", "QDX_TELEMETRY_DATADOG_ENV_VALUE"}},
      {"datadog.version", kString, "dev", {"DD_VERSION", "DD_GIT_COMMIT_SHA"}},
      {"datadog.service", kString, "token-issuer", {"DD_SERVICE"}},
      {"datadog.metrics_namespace", kString, "ti.", {"DD_METRICS_NAMESPACE"}},
      {"datadog.sample_rate", kFloat64, "1.0", {"DD_TRACE_SAMPLE_RATE"}, Limits{0, 1}},
      {"datadog.tags", kString, kNone, {"DD_TAGS"}},
  };
  return table;
}

// Compares without regard to the case of ASCII letters and independently of the process locale, in
// line with the lower-casing the settings layers apply to their keys.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] within range in the loop below, and also stop a section name from
  // matching a longer key that starts with it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // In ASCII a small letter lies 32 above its capital: 'A' is 65 and 'a' is 97. Dots,
    // underscores, digits and bytes beyond ASCII pass unchanged.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The span stays valid because the vector behind it is static and const, so it never reallocates.
std::span<const KeyEntry> KeyTable() { return Table(); }

std::span<const std::string> Sections() {
  // The lambda runs once, on the first call, and builds the key table through Table() if nothing
  // has done so yet. No order of calls is therefore needed between this function and the others.
  static const std::vector<std::string> sections = [] {
    std::vector<std::string> out;
    for (const KeyEntry& k : Table()) {
      // Each dot ends one section. In "cache.api_key_hash.max_items" the dots at 5 and 18 give
      // "cache" and "cache.api_key_hash"; the last name is left out because it holds the value. A
      // key without a dot, such as "bvx_api_host", gives no section.
      for (std::size_t dot = k.key.find('.'); dot != std::string_view::npos;
           dot = k.key.find('.', dot + 1)) {
        std::string section(k.key.substr(0, dot));
        // Many keys share a section, so it is added only the first time it is met. Searching the
        // vector keeps the order of the table, which a sorted set would lose.
        if (std::find(out.begin(), out.end(), section) == out.end()) out.push_back(section);
      }
    }
    return out;
  }();
  return sections;
}

// Matches the whole key, so "Server.Port" finds the row "server.port". The pointer leads into the
// static table and must not be freed.
const KeyEntry* FindKey(std::string_view key) {
  for (const KeyEntry& k : Table()) {
    // The loop variable has to stay a reference: the address of a copy would dangle once the
    // function returns.
    if (EqualFoldAscii(k.key, key)) return &k;
  }
  // A section name such as "server" ends here too. CollectWritings relies on that null to go down
  // into the block, and CollectUnknown to test for a section next.
  return nullptr;
}

}  // namespace brenvix::settings
