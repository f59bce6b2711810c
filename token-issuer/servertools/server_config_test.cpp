/*
 * Checks which values a ServerConfig starts with, how the settings change them and which values
 * Validate refuses. The settings are built in memory from key and value strings, read by
 * NewServerConfigFromEnv or NewTLSConfig, and compared field by field. Reading returns a config
 * even for a port out of range; the refusal comes only when Validate is called. The tests share no
 * state, so their order does not matter.
 */
#include "token-issuer/servertools/server_config.h"

#include <gtest/gtest.h>

#include "platform/settings/settings.h"

namespace brenvix::servertools {
namespace {

using namespace std::chrono_literals;

TEST(ServerConfig, DefaultsAndBuildersReturnCopies) {
  ServerConfig base = NewServerConfig(20000);
  EXPECT_EQ(base.Port, 20000);
  EXPECT_FALSE(base.ServeTLS);
  EXPECT_FALSE(base.TLSCfg);
  EXPECT_EQ(base.MaxRequestBodyBytes, 1048576);
  EXPECT_EQ(base.ServiceName, "token-issuer");
  EXPECT_EQ(base.MinFailureDuration, 1s);
  EXPECT_EQ(base.RequestTimeout, 60s);
  EXPECT_EQ(base.WriteTimeoutGrace, 10s);
  EXPECT_FALSE(base.SendNoCacheHeadersForConjur);
  EXPECT_EQ(base.GetAddr(), ":20000");

  // Each builder works on the copy the one before it returned, so all four changes gather in
  // `changed`. WithTLS also turns ServeTLS on, and it accepts a config without a key path.
  ServerConfig changed = base.WithTLS(TLSConfig{.CertificatePath = "c"})
                             .WithServiceName("svc")
                             .WithMinFailureDuration(5ms)
                             .WithRequestTimeout(2s);
  EXPECT_TRUE(changed.ServeTLS);
  EXPECT_EQ(changed.TLSCfg->CertificatePath, "c");
  EXPECT_EQ(changed.ServiceName, "svc");
  EXPECT_EQ(changed.MinFailureDuration, 5ms);
  EXPECT_EQ(changed.RequestTimeout, 2s);
  // The chain must leave its starting point alone: `base` still has no TLS and its 60s time-out.
  EXPECT_FALSE(base.ServeTLS);
  EXPECT_EQ(base.RequestTimeout, 60s);
}

TEST(ServerConfig, ValidateReportsTheFirstFailingCheck) {
  struct Case {
    std::function<void(ServerConfig&)> change;
    std::string message;  // empty: valid
  };
  // The port cases sit on the edges of the range: 65535 passes, while 0 and 65536 are refused.
  // Durations are printed in seconds, so -1500ms reads as -1.5s. A negative MinFailureDuration is
  // valid, unlike a negative WriteTimeoutGrace.
  const Case cases[] = {
      {[](ServerConfig&) {}, ""},
      {[](ServerConfig& c) { c.Port = 65535; }, ""},
      {[](ServerConfig& c) { c.Port = 0; }, "ServerConfig validation error: invalid port: 0`"},
      {[](ServerConfig& c) { c.Port = 65536; },
       "ServerConfig validation error: invalid port: 65536`"},
      {[](ServerConfig& c) { c.ServeTLS = true; },
       "ServerConfig validation error: both certFile and keyFile must be set when ServeTLS is "
       "true"},
      {[](ServerConfig& c) { c.MaxRequestBodyBytes = 0; },
       "ServerConfig validation error: MaxRequestBodyBytes must be positive, got: 0"},
      {[](ServerConfig& c) { c.RequestTimeout = 0s; },
       "ServerConfig validation error: RequestTimeout must be positive, got: 0s"},
      {[](ServerConfig& c) { c.WriteTimeoutGrace = -1500ms; },
       "ServerConfig validation error: WriteTimeoutGrace must not be negative, got: -1.5s"},
      {[](ServerConfig& c) { c.MinFailureDuration = -1s; }, ""},
      // Order: the port is checked before the body limit.
      {[](ServerConfig& c) {
         c.Port = -1;
         c.MaxRequestBodyBytes = -1;
       },
       "ServerConfig validation error: invalid port: -1`"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh valid config, so a failure can come only from the case's own
    // change.
    ServerConfig cfg = NewServerConfig(8080);
    c.change(cfg);
    Status st = cfg.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // ASSERT leaves the test here, because the next line may read error() only on a failed
      // status.
      ASSERT_FALSE(st) << c.message;
      EXPECT_EQ(st.error().Message(), c.message);
    }
  }
}

TEST(NewServerConfigFromEnv, ReadsTheKeysAndIgnoresNonPositiveDurations) {
  auto s = settings::Settings::ForTest({{"server.port", "9443"},
                                        {"datadog.service", "issuer-x"},
                                        {"server.min_failure_duration", "250ms"},
                                        {"server.timeout", "0s"},
                                        {"security.no_cache_headers", "false"},
                                        {"tls.enabled", "true"},
                                        {"tls.cert", "/c.pem"},
                                        {"tls.key", "/k.pem"},
                                        {"tls.ca", "/ca.pem"},
                                        {"tls.allow_reloading", "true"},
                                        {"tls.cert_reload_interval", "0s"}});
  ServerConfig c = NewServerConfigFromEnv(s);
  EXPECT_EQ(c.Port, 9443);
  EXPECT_EQ(c.ServiceName, "issuer-x");
  EXPECT_EQ(c.MinFailureDuration, 250ms);
  EXPECT_EQ(c.RequestTimeout, 60s);  // a time-out of 0 keeps the default
  EXPECT_FALSE(c.SendNoCacheHeadersForConjur);
  // ASSERT guards the dereference of TLSCfg below, which is filled when TLS is enabled.
  ASSERT_TRUE(c.ServeTLS);
  const TLSConfig& t = *c.TLSCfg;
  EXPECT_EQ(t.CertificatePath, "/c.pem");
  EXPECT_EQ(t.CertificateKeyPath, "/k.pem");
  EXPECT_EQ(t.CAPath, "/ca.pem");
  // The one key tls.ca fills both CA paths.
  EXPECT_EQ(t.ClientCAPath, "/ca.pem");
  EXPECT_TRUE(t.AllowReloading);
  EXPECT_EQ(t.TLSMinVersion, 0x0303);
  EXPECT_EQ(t.TLSMaxVersion, 0x0304);
  // The interval was given as 0s, so the default of one hour stays, as with the time-out above.
  EXPECT_EQ(t.CertificateReloadInterval, 1h);
  EXPECT_EQ(c.MaxRequestBodyBytes, 1048576);
  EXPECT_EQ(c.WriteTimeoutGrace, 10s);
}

TEST(NewServerConfigFromEnv, APortBeyondIntIsRefusedNotWrapped) {
  // 2^32 + 20000 would read as 20000 if cut to 32 bits.
  for (const char* port : {"4294987296", "-4294967297"}) {
    // The second value would become -1 if cut to 32 bits.
    ServerConfig c = NewServerConfigFromEnv(settings::Settings::ForTest({{"server.port", port}}));
    EXPECT_FALSE(c.Validate()) << port;
  }
}

TEST(NewServerConfigFromEnv, DefaultsOfTheKeyTable) {
  ServerConfig c = NewServerConfigFromEnv(settings::Settings::ForTest({{"tls.enabled", "false"}}));
  EXPECT_EQ(c.Port, 20000);
  EXPECT_EQ(c.ServiceName, "token-issuer");
  EXPECT_EQ(c.RequestTimeout, 60s);
  EXPECT_EQ(c.MinFailureDuration, 1s);
  // With the key absent the settings turn this on, although a plain NewServerConfig leaves it off.
  EXPECT_TRUE(c.SendNoCacheHeadersForConjur);
  EXPECT_FALSE(c.ServeTLS);

  // Versions are given in decimal: 771 is 3 * 256 + 3, or 0x0303, which is TLS 1.2. Setting both
  // ends to it leaves that one version.
  TLSConfig t = NewTLSConfig(settings::Settings::ForTest({{"tls.min_version", "771"},
                                                          {"tls.max_version", "771"},
                                                          {"tls.cert_reload_interval", "5m"}}));
  EXPECT_EQ(t.TLSMinVersion, 0x0303);
  EXPECT_EQ(t.TLSMaxVersion, 0x0303);
  EXPECT_EQ(t.CertificateReloadInterval, 5min);
  EXPECT_FALSE(t.AllowReloading);
}

}  // namespace
}  // namespace brenvix::servertools
