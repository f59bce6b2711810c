// The environment step of the settings: each field from BRENVOXRM_<KEY>,
// else from the bare <KEY>, converted by the field's type.
#include <cstdlib>
#include <limits>

#include "client/xrm/configuration.h"
#include "platform/core/text.h"

namespace xrm {

using brenvix::Fail;
using brenvix::Failf;
using brenvix::text::QuotePrintableOnly;

namespace {

constexpr std::string_view kPrefix = "BRENVOXRM_";

// The spellings match exactly, with no trimming and no case folding, so "yes", "tRUE" and " true"
// fail. So does the empty text: a bool variable that is set but empty is an error, not false.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Failf("{} is not a boolean (1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False)",
               QuotePrintableOnly(s));
}

// An integer literal: optional sign, then decimal, or "0x", "0o" (or a
// leading 0) and "0b" prefixes; "_" may separate digits.
Result<std::int64_t> ParseInt(std::string_view text) {
  // Both messages quote `text`, which stays whole while `s` loses its sign.
  auto syntax = [&] { return Failf("{} is not an integer", QuotePrintableOnly(text)); };
  auto range = [&] {
    return Failf("{} is out of the range of a 64-bit integer", QuotePrintableOnly(text));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an ASCII capital to lower case, so "0X10" reads like "0x10"; digits
    // already have that bit.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;  // leading zero: octal
  }
  // An unprefixed octal keeps its leading 0 among the digits, where it adds nothing: "017" runs 0,
  // 1, then 1*8+7 = 15.
  std::string_view digits = prefixed ? s.substr(2) : s;
  // Underscores: only between digits, or right after a base prefix.
  bool last_underscore = prefixed;  // "0x_1" is allowed
  bool any_digit = false;
  unsigned __int128 value = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (c == '_') {
      // This rejects "_1". In unprefixed octal the first character is the 0 that chose the base,
      // so it cannot be an underscore.
      if (i == 0 && !prefixed && base != 8) return syntax();
      if (i > 0 && digits[i - 1] == '_') return syntax();
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      d = (c | 0x20) - 'a' + 10;
    else
      return syntax();
    // "08" fails here: its leading 0 chose base 8, and 8 is no octal digit.
    if (d >= base) return syntax();
    any_digit = true;
    last_underscore = false;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Capping at 2^64 keeps the next multiplication within 128 bits for input of any length, and a
    // capped value stays above both limits below. The loop goes on, so a bad character later in an
    // overlong number is still reported as a syntax error rather than a range error.
    if (value > (static_cast<unsigned __int128>(1) << 64))
      value = static_cast<unsigned __int128>(1) << 64;
  }
  // Two forms get through the loop and fail here: a bare prefix such as "0x", and a trailing
  // underscore as in "1_".
  if (!any_digit || (last_underscore && !digits.empty() && digits.back() == '_')) return syntax();
  // The negative side reaches one further: 2^63 is accepted after a minus sign and out of range
  // without one.
  const unsigned __int128 limit = negative ? static_cast<unsigned __int128>(1) << 63
                                           : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (value > limit) return range();
  // The negation is done in 128 bits because the magnitude 2^63 does not fit a signed 64-bit
  // integer.
  if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(value));
  return static_cast<std::int64_t>(value);
}

// Reads "k:v,k:v". Each item needs exactly one colon, so a value cannot hold a colon or a comma,
// and a trailing comma fails because it leaves an empty last item. Spaces around keys and values
// are kept.
Result<std::map<std::string, std::string>> ParseMap(std::string_view s) {
  std::map<std::string, std::string> out;
  // A blank text is an empty map, not an error, so DefaultHeader ends up present but without
  // entries.
  if (s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return out;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    std::size_t colon = item.find(':');
    if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) {
      return Failf("invalid map item: {}", QuotePrintableOnly(item));
    }
    // When a key repeats, the later item wins.
    out[std::string(item.substr(0, colon))] = std::string(item.substr(colon + 1));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Carries one pass over the variables: where to look them up, the configuration to fill, and the
// first failure. `getenv` and `cfg` are references, so both must outlive the binder. `seen`, when
// given, collects the variables that were found.
struct Binder {
  const EnvLookup& getenv;
  Configuration& cfg;
  std::optional<Error> failure;
  std::vector<EnvVariable>* seen = nullptr;

  // The value of the field's variable: the prefixed one when set (even
  // empty), else the bare one.
  std::optional<std::string> Lookup(std::string_view field, const std::string& prefixed,
                                    const std::string& bare) {
    for (const std::string* name : {&prefixed, &bare}) {
      if (auto v = getenv(*name)) {
        // The name is recorded before the value is converted, so a variable whose text turns out
        // bad is listed too.
        if (seen) seen->push_back({std::string(field), *name});
        return v;
      }
    }
    return std::nullopt;
  }

  // `group` goes into the prefixed name only. Group "RATE_LIMIT" with key "MAX_RETRIES" looks up
  // BRENVOXRM_RATE_LIMIT_MAX_RETRIES, then plain MAX_RETRIES. When neither is set, the field keeps
  // its earlier value.
  template <typename F>
  void Field(std::string_view group, std::string_view key, std::string_view field,
             std::string_view type, F&& apply) {
    // After the first failure the remaining fields are skipped, so the error reported is that of
    // the first bad field in call order.
    if (failure) return;
    std::string prefixed = std::string(kPrefix);
    if (!group.empty()) prefixed += std::string(group) + "_";
    prefixed += key;
    auto value = Lookup(field, prefixed, std::string(key));
    if (!value) return;
    if (Status st = apply(*value); !st) {
      // The message gives the prefixed name even when the value came from the bare one: DEBUG=yes
      // is reported as BRENVOXRM_DEBUG.
      failure =
          Error::New("variable {} (field {} of type {}) holds {}: {}", QuotePrintableOnly(prefixed),
                     QuotePrintableOnly(field), QuotePrintableOnly(type),
                     QuotePrintableOnly(*value), st.error().Message());
    }
  }

  // Text needs no conversion, so an empty variable is stored and replaces a default.
  void Text(std::string_view key, std::string_view field, std::string& out) {
    Field("", key, field, "string", [&](const std::string& v) -> Status {
      out = v;
      return {};
    });
  }
  void Bool(std::string_view key, std::string_view field, bool& out) {
    Field("", key, field, "bool", [&](const std::string& v) -> Status {
      auto b = ParseBool(v);
      if (!b) return Fail(b.error());
      out = *b;
      return {};
    });
  }
  void Int(std::string_view group, std::string_view key, std::string_view field,
           std::int64_t& out) {
    Field(group, key, field, "int", [&](const std::string& v) -> Status {
      auto i = ParseInt(v);
      if (!i) return Fail(i.error());
      out = *i;
      return {};
    });
  }
};

// Works on a copy of `base`, so a failure leaves the caller's settings untouched. The order of the
// calls below is the order of the entries in `seen`.
Result<Configuration> ReadEnvironment(const Configuration& base, const EnvLookup& getenv_in,
                                      std::vector<EnvVariable>* seen) {
  EnvLookup getenv =
      getenv_in ? getenv_in : [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  Configuration cfg = base;
  Binder b{getenv, cfg, std::nullopt, seen};
  b.Text("HOST", "Host", cfg.Host);
  b.Text("TEAM_NAME", "TeamName", cfg.TeamName);
  b.Field("", "DEFAULT_HEADER", "DefaultHeader", "map of text to text",
          [&](const std::string& v) -> Status {
            auto m = ParseMap(v);
            if (!m) return Fail(m.error());
            cfg.DefaultHeader = std::move(*m);
            return {};
          });
  b.Text("USER_AGENT", "UserAgent", cfg.UserAgent);
  b.Text("TRUSTED_DOMAIN_OVERRIDE", "TrustedDomainOverride", cfg.TrustedDomainOverride);
  b.Field("", "REQUEST_TIMEOUT", "RequestTimeout", "RequestTimeoutDuration",
          [&](const std::string& v) { return cfg.RequestTimeout.Decode(v); });
  b.Int("RATE_LIMIT", "MAX_RETRIES", "MaxRetries", cfg.RateLimit.MaxRetries);
  b.Int("RATE_LIMIT", "MAX_BACKOFF", "MaxBackoff", cfg.RateLimit.MaxBackoff);
  b.Field("", "AUTHORIZATION_MODE", "AuthorizationMode", "AuthorizationMode",
          [&](const std::string& v) { return cfg.AuthorizationMode.Decode(v); });
  b.Text("BEARER_TOKEN", "BearerToken", cfg.BearerToken);
  b.Text("API_KEY", "APIKey", cfg.APIKey);
  b.Text("API_SECRET", "APISecret", cfg.APISecret);
  b.Bool("TLS_USE_BUNDLED_CA", "TLSUseBundledCAs", cfg.TLSUseBundledCAs);
  b.Bool("TLS_INSECURE_SKIP_VERIFY", "TLSInsecureSkipVerify", cfg.TLSInsecureSkipVerify);
  b.Text("PROXY_URL", "ProxyURL", cfg.ProxyURL);
  b.Bool("DEBUG", "EnableHTTPDebug", cfg.EnableHTTPDebug);
  b.Bool("ENABLE_HTTP_TRACE", "EnableHTTPTrace", cfg.EnableHTTPTrace);
  b.Bool("ENABLE_PRINT_CURL", "EnablePrintCurl", cfg.EnablePrintCurl);
  b.Bool("ENABLE_OTEL", "EnableTelemetry", cfg.EnableTelemetry);
  // This return comes before the credentials are looked at, so an invalid AUTHORIZATION_MODE fails
  // even when an API key would have replaced it.
  if (b.failure) {
    return Failf("error while parsing environment variables {}", b.failure->Message());
  }
  // Credentials in the environment choose their mode.
  if (!cfg.APIKey.empty() || !cfg.APISecret.empty()) {
    // One half of the pair is enough, and it overrides AUTHORIZATION_MODE: API_KEY alone selects
    // "APIKey", and validation then reports the missing secret.
    cfg.AuthorizationMode.value = std::string(kAuthModeAPIKey);
  } else if (!cfg.BearerToken.empty()) {
    // Reached only when both halves of the key pair are empty, so a key pair wins over a bearer
    // token. The test is on the fields, so credentials already in `base` count as well.
    cfg.AuthorizationMode.value = std::string(kAuthModeBearerToken);
  }
  return cfg;
}

}  // namespace

Result<Configuration> ReadConfigFromEnvironment(const Configuration& base,
                                                const EnvLookup& getenv) {
  return ReadEnvironment(base, getenv, nullptr);
}

Result<EnvironmentReading> ReadEnvironmentOnDefaults(const EnvLookup& getenv) {
  Configuration base;
  SetConfigDefaults(base);
  EnvironmentReading reading;
  // The binder writes the names straight into `reading`, which is dropped if the step fails.
  // Nothing is validated here, so a missing host is no error.
  auto cfg = ReadEnvironment(base, getenv, &reading.variables);
  if (!cfg) return Fail(cfg.error());
  reading.config = std::move(*cfg);
  return reading;
}

}  // namespace xrm
