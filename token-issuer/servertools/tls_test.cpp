#include "token-issuer/servertools/tls.h"

#include <gtest/gtest.h>

#include "platform/logging/logger.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/test_certs.h"

namespace brenvix::servertools {
namespace {

using namespace std::chrono_literals;
using testing::MakeSelfSigned;
using testing::WriteFile;

std::string CommonName(const std::shared_ptr<const CertifiedKey>& c) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c->leaf()), NID_commonName, buf, sizeof buf);
  return buf;
}

class TLSFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    Put(MakeSelfSigned("first"));
    previous_ = logging::GetLogger();
    logging::SetLogger(log_.Logger());
  }
  void TearDown() override { logging::SetLogger(previous_); }
  void Put(const testing::PemPair& p) {
    WriteFile(cert_, p.cert);
    WriteFile(key_, p.key);
  }
  TLSConfig Config() const {
    return TLSConfig{.CertificatePath = cert_, .CertificateKeyPath = key_};
  }

  std::string dir_, cert_, key_;
  testing::CaptureLog log_;
  logging::Logger previous_{nullptr};
};

TEST_F(TLSFiles, ReadCertificateFailuresNameTheirCause) {
  auto missing = ReadCertificate(dir_ + "/nope.pem", key_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/nope.pem: no such file or directory");

  auto other = MakeSelfSigned("other");
  WriteFile(dir_ + "/other-key.pem", other.key);
  auto mismatch = ReadCertificate(cert_, dir_ + "/other-key.pem");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "tls: private key does not match public key");

  WriteFile(dir_ + "/garbage.pem", "not pem at all");
  auto garbage = ReadCertificate(dir_ + "/garbage.pem", key_);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(), "tls: failed to find any PEM data in certificate input");

  ASSERT_TRUE(ReadCertificate(cert_, key_));
}

TEST_F(TLSFiles, CAPoolFromFile) {
  EXPECT_TRUE(CAPoolFromFile(cert_));
  WriteFile(dir_ + "/ca.txt", "no certificate here\n");
  auto bad = CAPoolFromFile(dir_ + "/ca.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid certificate authority");
  EXPECT_FALSE(CAPoolFromFile(dir_ + "/absent.pem"));

  TLSConfig cfg = Config();
  cfg.CAPath = dir_ + "/ca.txt";
  auto built = BuildTLSConfig(&cfg, Context::Background());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "invalid certificate authority");
  EXPECT_EQ(BuildTLSConfig(nullptr, Context::Background()).error().Message(), "TLSConfig is nil");
}

TEST_F(TLSFiles, ServerConfigWrapsBuildFailures) {
  ServerConfig c = NewServerConfig(443).WithTLS(
      TLSConfig{.CertificatePath = dir_ + "/x", .CertificateKeyPath = key_});
  auto built = c.BuildTLSConfig(Context::Background());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(),
            "we want to serve TLS, but an error occurred while building TLS config occured: open " +
                dir_ + "/x: no such file or directory");
  auto none = NewServerConfig(80).BuildTLSConfig(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST_F(TLSFiles, ReloadSwapsOnTheTickAndKeepsTheOldPairWhenTheNewOneIsBroken) {
  FakeClock clock;
  TLSConfig cfg = Config();
  cfg.AllowReloading = true;
  cfg.CertificateReloadInterval = 10min;
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  auto settings = BuildTLSConfig(&cfg, ctx, clock);
  ASSERT_TRUE(settings) << settings.error().Message();
  ASSERT_TRUE((*settings)->HasGetCertificate());
  auto started = log_.WithMessage("starting reloading TLS certificates");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].Has("interval"));

  Put(MakeSelfSigned("second"));
  clock.Advance(9min);
  EXPECT_EQ(CommonName((*settings)->Pick("")), "first");
  clock.Advance(1min);
  EXPECT_EQ(CommonName((*settings)->Pick("")), "second");

  WriteFile(cert_, MakeSelfSigned("third").cert);  // key of "second" stays: a broken pair
  clock.Advance(10min);
  clock.Advance(10min);
  EXPECT_EQ(CommonName((*settings)->Pick("any.name")), "second");
  auto errors = log_.WithMessage("error while reloading certificate");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text("error"), "tls: private key does not match public key");

  cancel();
  EXPECT_EQ(log_.WithMessage("reloading of certificate has stopped due to context being cancelled")
                .size(),
            1u);
  Put(MakeSelfSigned("fourth"));
  clock.Advance(1h);
  EXPECT_EQ(CommonName((*settings)->Pick("")), "second");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A configured interval far below a second would re-read the files in a busy
// loop, and one near the largest duration would overflow the tick arithmetic.
TEST_F(TLSFiles, ReloadIntervalsAreHeldToASecondAndLongOnesNeverOverflow) {
  struct Case {
    Duration configured;
    Duration first_tick;
  };
  const Case cases[] = {
      {1ns, 1s},
      {999ms, 1s},
      {2s, 2s},
      {Duration(std::chrono::hours(2562047)), Duration(std::chrono::hours(2562047))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured.count());
    Put(MakeSelfSigned("first"));
    FakeClock clock;
    TLSConfig cfg = Config();
    cfg.AllowReloading = true;
    cfg.CertificateReloadInterval = c.configured;
    CancelFunc cancel;
    auto settings = BuildTLSConfig(&cfg, Context::Background().WithCancel(&cancel), clock);
    ASSERT_TRUE(settings) << settings.error().Message();
    Put(MakeSelfSigned("second"));
    clock.Advance(std::min(c.first_tick - 1ns, Duration(std::chrono::hours(24 * 365))));
    EXPECT_EQ(CommonName((*settings)->Pick("")), "first");
    EXPECT_EQ(clock.PendingTimers(), 1u);
    if (c.first_tick < std::chrono::hours(1)) {
      clock.Advance(1ns);
      EXPECT_EQ(CommonName((*settings)->Pick("")), "second");
    }
    cancel();
  }
}

TEST_F(TLSFiles, WithoutReloadingTheOneCertificateIsServed) {
  TLSConfig cfg = Config();
  auto settings = BuildTLSConfig(&cfg, Context::Background());
  ASSERT_TRUE(settings);
  EXPECT_FALSE((*settings)->HasGetCertificate());
  ASSERT_EQ((*settings)->Certificates().size(), 1u);
  EXPECT_EQ(CommonName((*settings)->Pick("")), "first");
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*settings)->ssl_ctx()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version((*settings)->ssl_ctx()), TLS1_3_VERSION);
}

// What the context offers a client, by protocol: in TLS 1.2 only ECDHE
// with AES-GCM or ChaCha20-Poly1305; TLS 1.3 as the library has it.
TEST_F(TLSFiles, OffersOnlyForwardSecretAEADSuitesInTLS12) {
  TLSConfig cfg = Config();
  auto settings = BuildTLSConfig(&cfg, Context::Background());
  ASSERT_TRUE(settings);
  std::vector<std::string> tls12, tls13;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers((*settings)->ssl_ctx());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3") {
      tls13.push_back(SSL_CIPHER_get_name(c));
      continue;
    }
    tls12.push_back(SSL_CIPHER_get_name(c));
    EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe) << tls12.back();
    EXPECT_TRUE(SSL_CIPHER_is_aead(c)) << tls12.back();
  }
  EXPECT_EQ(tls12, (std::vector<std::string>{
                       "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                       "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
                       "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"}));
  EXPECT_EQ(tls13,
            (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
                                      "TLS_AES_128_GCM_SHA256"}));
}

}  // namespace
}  // namespace brenvix::servertools
