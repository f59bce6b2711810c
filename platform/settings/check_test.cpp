#include "platform/settings/check.h"

#include <gtest/gtest.h>

#include "platform/settings/keys.h"

namespace brenvix::settings {
namespace {

Result<Settings> FromEnvironment(std::map<std::string, std::string> env) {
  LoadOptions o;
  o.config_dir = "/nonexistent/settings-check-test";
  o.environment = std::move(env);
  return LoadConfig(std::move(o));
}

// Loads the environment and checks its values: refused names the expected
// refusal, nullptr expects them accepted.
void ExpectChecked(std::map<std::string, std::string> env, const char* refused) {
  auto s = FromEnvironment(std::move(env));
  ASSERT_TRUE(s) << s.error().Message();
  Status st = CheckValues(*s);
  if (refused == nullptr) {
    EXPECT_TRUE(st) << st.error().Message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), refused);
  }
}

// One row per kind of value and limit: what is refused, in the words of
// the refusal; what reads cleanly and fits is accepted.
TEST(CheckValuesTest, RefusesWhatDoesNotReadCleanlyOrCannotServe) {
  struct Case {
    const char* variable;
    const char* value;
    const char* refused;  // nullptr: accepted
  };
  const Case cases[] = {
      // Booleans.
      {"QDX_USE_TLS", "yes",
       R"(invalid configuration: tls.enabled must be true or false, got: "yes")"},
      {"TOKEN_ISSUER_MLOCKALL", "on",
       R"(invalid configuration: security.mlockall must be true or false, got: "on")"},
      {"QDX_USE_TLS", "TRUE", nullptr},
      {"QDX_USE_TLS", "0", nullptr},
      // Whole numbers and ports.
      {"TOKEN_ISSUER_PORT", "1.5",
       R"(invalid configuration: server.port must be a port from 1 to 65535, got: "1.5")"},
      {"TOKEN_ISSUER_PORT", "80a",
       R"(invalid configuration: server.port must be a port from 1 to 65535, got: "80a")"},
      {"TOKEN_ISSUER_PORT", "0",
       R"(invalid configuration: server.port must be a port from 1 to 65535, got: "0")"},
      {"TOKEN_ISSUER_PORT", "8080.0", nullptr},
      {"TOKEN_ISSUER_PORT", "0x1F90", nullptr},
      {"DD_TRACE_AGENT_PORT", "0", nullptr},
      {"DD_TRACE_AGENT_PORT", "-1",
       R"(invalid configuration: datadog.trace_port must be a port from 0 to 65535, got: "-1")"},
      {"QDX_TLS_MIN_VERSION", "-1",
       R"(invalid configuration: tls.min_version must be a whole number from 0 to 65535, got: "-1")"},
      {"QDX_TLS_MIN_VERSION", "0x0303", nullptr},
      // Counts.
      {"TOKEN_ISSUER_JWKS_HTTP_WORKERS", "abc",
       R"(invalid configuration: jwks.http_workers must be a whole number from 1 to 100, got: "abc")"},
      {"TOKEN_ISSUER_JWKS_HTTP_WORKERS", "99999",
       R"(invalid configuration: jwks.http_workers must be a whole number from 1 to 100, got: "99999")"},
      {"TOKEN_ISSUER_JWKS_HTTP_WORKERS", "100", nullptr},
      {"TOKEN_ISSUER_KEYGEN_BUFFER_SIZE", "0",
       R"(invalid configuration: keygen.buffer_size must be a whole number from 1 to 10000, got: "0")"},
      {"TOKEN_ISSUER_CACHE_MAX_ITEMS", "0",
       R"(invalid configuration: cache.max_items must be a whole number of at least 1, got: "0")"},
      // Durations.
      {"TOKEN_ISSUER_TIMEOUT", "30",
       R"(invalid configuration: server.timeout must be a duration of zero or more with a unit, such as 30s, got: "30")"},
      {"TOKEN_ISSUER_TIMEOUT", "-5s",
       R"(invalid configuration: server.timeout must be a duration of zero or more with a unit, such as 30s, got: "-5s")"},
      {"TOKEN_ISSUER_TIMEOUT", "0", nullptr},
      {"TOKEN_ISSUER_TIMEOUT", "1m30s", nullptr},
      {"TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT", "abc",
       R"(invalid configuration: cache.max_update_timeout must be a duration above zero with a unit, such as 30s, got: "abc")"},
      {"TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT", "0s",
       R"(invalid configuration: cache.max_update_timeout must be a duration above zero with a unit, such as 30s, got: "0s")"},
      {"TOKEN_ISSUER_JWKS_REGISTER_TIMEOUT", "0",
       R"(invalid configuration: jwks.register_timeout must be a duration above zero with a unit, such as 30s, got: "0")"},
      {"QDX_TLS_CERT_RELOAD_INTERVAL", "0", nullptr},
      // Floats.
      {"DD_TRACE_SAMPLE_RATE", "half",
       R"(invalid configuration: datadog.sample_rate must be a number from 0 to 1, got: "half")"},
      {"DD_TRACE_SAMPLE_RATE", "1.5",
       R"(invalid configuration: datadog.sample_rate must be a number from 0 to 1, got: "1.5")"},
      {"DD_TRACE_SAMPLE_RATE", "0.25", nullptr},
      // The value shown is the one in force: the key in capitals beats the
      // key's own name.
      {"SERVER.TIMEOUT", "soon",
       R"(invalid configuration: server.timeout must be a duration of zero or more with a unit, such as 30s, got: "soon")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ExpectChecked({{c.variable, c.value}}, c.refused);
  }
}

// Every default passes, also when an operator writes it out as text.
TEST(CheckValuesTest, EveryDefaultPassesAsWritten) {
  auto defaults = FromEnvironment({});
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(CheckValues(*defaults));
  for (const KeyEntry& k : KeyTable()) {
    if (!k.default_value || k.env_names.empty()) continue;
    SCOPED_TRACE(k.key);
    auto s = FromEnvironment({{std::string(k.env_names.front()), std::string(*k.default_value)}});
    ASSERT_TRUE(s);
    Status st = CheckValues(*s);
    EXPECT_TRUE(st) << st.error().Message();
  }
}

// A key given under its name in capitals and under its own name, reading as
// two values, is refused naming both variables and no value; values that
// read alike, and the precedence among the key's own names, stand.
TEST(CheckValuesTest, AKeyGivenTwiceInTheEnvironmentIsRefusedNamingBothVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* refused;  // nullptr: accepted
  };
  const Case cases[] = {
      {{{"SERVER.PORT", "8080"}, {"TOKEN_ISSUER_PORT", "9090"}},
       "invalid configuration: server.port must be given once in the environment, got: "
       "SERVER.PORT and TOKEN_ISSUER_PORT with different values"},
      {{{"SERVER.PORT", "8080"}, {"TOKEN_ISSUER_PORT", "8080"}}, nullptr},
      {{{"SERVER.PORT", "8080"}, {"TOKEN_ISSUER_PORT", "0x1F90"}}, nullptr},
      {{{"SERVER.PORT", ""}, {"TOKEN_ISSUER_PORT", "9090"}}, nullptr},  // empty is unset
      {{{"TLS.ENABLED", "true"}, {"QDX_USE_TLS", "1"}}, nullptr},
      {{{"TLS.ENABLED", "true"}, {"QDX_USE_TLS", "false"}},
       "invalid configuration: tls.enabled must be given once in the environment, got: "
       "TLS.ENABLED and QDX_USE_TLS with different values"},
      {{{"SERVER.TIMEOUT", "1m"}, {"TOKEN_ISSUER_TIMEOUT", "60s"}}, nullptr},
      {{{"DERP.MESH_WITH", "a  b"}, {"TOKEN_ISSUER_DERP_MESH_WITH", "a b"}}, nullptr},
      {{{"PROTOCOL_DIAGNOSTICS.PROBE_PSK", "first-secret"},
        {"TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_PSK", "second-secret"}},
       "invalid configuration: protocol_diagnostics.probe_psk must be given once in the "
       "environment, got: PROTOCOL_DIAGNOSTICS.PROBE_PSK and "
       "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_PSK with different values"},
      // Against the first of the key's own names that is set, which would
      // win without the name in capitals.
      {{{"DATADOG.VERSION", "1.2"}, {"DD_VERSION", "1.2"}, {"DD_GIT_COMMIT_SHA", "abc"}}, nullptr},
      {{{"DATADOG.VERSION", "1.2"}, {"DD_GIT_COMMIT_SHA", "abc"}},
       "invalid configuration: datadog.version must be given once in the environment, got: "
       "DATADOG.VERSION and DD_GIT_COMMIT_SHA with different values"},
      {{{"DD_VERSION", "1.2"}, {"DD_GIT_COMMIT_SHA", "abc"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    ExpectChecked(c.env, c.refused);
  }
}

TEST(CheckValuesTest, SectionNamedVariablesSetNothingAndHideNothing) {
  auto s = FromEnvironment({{"TLS", "1"},
                            {"SERVER", "prod"},
                            {"SECURITY", "on"},
                            {"FEATURES", "all"},
                            {"CACHE.API_KEY_HASH", "x"},
                            {"DERP", ""},
                            {"TOKEN_ISSUER_PORT", "8081"}});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->GetBool("tls.enabled"));
  EXPECT_EQ(s->GetInt("server.port"), 8081);
  EXPECT_EQ(s->GetInt("server.health_port"), 21808);
  EXPECT_TRUE(s->GetBool("features.api_enabled"));
  EXPECT_EQ(s->GetInt("cache.api_key_hash.max_items"), 2000);
  EXPECT_TRUE(CheckValues(*s));
  // An empty variable counts as unset, so it is not named.
  EXPECT_EQ(
      s->SectionNamedVariables(),
      (std::vector<std::string>{"SERVER", "FEATURES", "TLS", "SECURITY", "CACHE.API_KEY_HASH"}));
}

}  // namespace
}  // namespace brenvix::settings
