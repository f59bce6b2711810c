#include "token-issuer/servertools/tls.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/core/time_text.h"
#include "platform/logging/logger.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/test_certs.h"

namespace brenvix::servertools {
namespace {

using namespace std::chrono_literals;
using testing::MakeSelfSigned;
using testing::MakeSelfSignedValid;
using testing::WriteFile;

std::string CommonName(const std::shared_ptr<const CertifiedKey>& c) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c->leaf()), NID_commonName, buf, sizeof buf);
  return buf;
}

// Moves the clock by `d` and waits until `n` reloads have finished.
void Tick(FakeClock& clock, TLSCertsCache& cache, Duration d, std::uint64_t n) {
  clock.Advance(d);
  cache.AwaitReloads(n);
  ASSERT_EQ(cache.Reloads(), n);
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

  // The fake clocks start at the wall clock's second, which the test
  // certificates' validity is counted from.
  const std::chrono::sys_seconds now_ =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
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
  FakeClock clock(now_);
  TLSConfig cfg = Config();
  cfg.AllowReloading = true;
  cfg.CertificateReloadInterval = 10min;
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  auto settings = BuildTLSConfig(&cfg, ctx, clock);
  ASSERT_TRUE(settings) << settings.error().Message();
  ASSERT_TRUE((*settings)->HasGetCertificate());
  TLSCertsCache& cache = *(*settings)->cache;
  auto started = log_.WithMessage("starting reloading TLS certificates");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].Has("interval"));

  Put(MakeSelfSigned("second"));
  clock.Advance(9min);
  EXPECT_EQ(cache.Reloads(), 0u);
  EXPECT_EQ(CommonName((*settings)->Pick("")), "first");
  Tick(clock, cache, 1min, 1);
  EXPECT_EQ(CommonName((*settings)->Pick("")), "second");
  auto reloaded = log_.WithMessage("reloaded TLS certificate");
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0].level, logging::Level::kInfo);
  EXPECT_EQ(reloaded[0].Text("subject"), "CN=second");
  EXPECT_EQ(reloaded[0].Text("cert"), cert_);
  EXPECT_TRUE(reloaded[0].Has("expires"));
  // The same files read again change nothing and say nothing.
  Tick(clock, cache, 10min, 2);
  EXPECT_EQ(log_.WithMessage("reloaded TLS certificate").size(), 1u);

  WriteFile(cert_, MakeSelfSigned("third").cert);  // key of "second" stays: a broken pair
  Tick(clock, cache, 10min, 3);
  Tick(clock, cache, 10min, 4);
  EXPECT_EQ(CommonName((*settings)->Pick("any.name")), "second");
  auto errors = log_.WithMessage("error while reloading certificate");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text("error"), "tls: private key does not match public key");
  EXPECT_EQ(log_.WithMessage("certificate reload has not finished").size(), 0u);

  cancel();
  EXPECT_EQ(log_.WithMessage("reloading of certificate has stopped due to context being cancelled")
                .size(),
            1u);
  Put(MakeSelfSigned("fourth"));
  clock.Advance(1h);
  cache.AwaitReloads(5);  // returns at once: stopped
  EXPECT_EQ(CommonName((*settings)->Pick("")), "second");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A leaf that every client would refuse is never taken: not at the build,
// and not on a reload, where the current pair stays with an Error line
// naming the file and the dates.
TEST_F(TLSFiles, ALeafNotValidNowIsRefusedAtTheBuildAndOnReload) {
  using std::chrono::hours;
  struct Case {
    const char* name;
    std::chrono::sys_seconds not_before, not_after;
    const char* problem;  // nullptr: valid
  };
  const Case cases[] = {
      {"expired", now_ - hours(48), now_ - hours(1), "has expired"},
      {"not yet valid", now_ + hours(1), now_ + hours(48), "is not valid yet"},
      {"expires this second", now_ - hours(1), now_, nullptr},
      {"valid from this second", now_, now_ + hours(1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    const std::string want = c.problem == nullptr
                                 ? ""
                                 : "tls: certificate " + cert_ + " " + c.problem + ": valid from " +
                                       text::FormatRFC3339(c.not_before, false) + " until " +
                                       text::FormatRFC3339(c.not_after, false);
    // At the build.
    Put(MakeSelfSignedValid("odd", c.not_before, c.not_after));
    FakeClock clock(now_);
    TLSConfig cfg = Config();
    cfg.AllowReloading = true;
    cfg.CertificateReloadInterval = 1min;
    CancelFunc cancel;
    auto built = BuildTLSConfig(&cfg, Context::Background().WithCancel(&cancel), clock);
    if (c.problem == nullptr) {
      ASSERT_TRUE(built) << built.error().Message();
      EXPECT_EQ(CommonName((*built)->Pick("")), "odd");
      cancel();
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Message(), want);

    // On reload.
    Put(MakeSelfSigned("current"));
    auto settings = BuildTLSConfig(&cfg, Context::Background().WithCancel(&cancel), clock);
    ASSERT_TRUE(settings) << settings.error().Message();
    Put(MakeSelfSignedValid("odd", c.not_before, c.not_after));
    Tick(clock, *(*settings)->cache, 1min, 1);
    EXPECT_EQ(CommonName((*settings)->Pick("")), "current");
    auto errors = log_.WithMessage("error while reloading certificate");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, logging::Level::kError);
    EXPECT_EQ(errors[0].Text("error"), want);
    EXPECT_EQ(log_.WithMessage("reloaded TLS certificate").size(), 0u);
    cancel();
  }
}

// A certificate path that blocks on open (a FIFO with no writer, as a hung
// network mount would) holds up the reload thread only: the clock's other
// timers go on, the stuck reload is logged once, and the reload completes
// when the path answers.
TEST_F(TLSFiles, APathThatBlocksStallsOnlyTheReload) {
  FakeClock clock(now_);
  TLSConfig cfg = Config();
  cfg.AllowReloading = true;
  cfg.CertificateReloadInterval = 1min;
  CancelFunc cancel;
  auto settings = BuildTLSConfig(&cfg, Context::Background().WithCancel(&cancel), clock);
  ASSERT_TRUE(settings) << settings.error().Message();
  TLSCertsCache& cache = *(*settings)->cache;

  const testing::PemPair next = MakeSelfSigned("after the fifo");
  WriteFile(key_, next.key);
  // The FIFO under a second name, through which the test answers the
  // stuck read after the path holds a plain file again.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::link(fifo.c_str(), (cert_ + ".fifo").c_str()), 0);
  ASSERT_EQ(std::rename((cert_ + ".fifo").c_str(), cert_.c_str()), 0);

  int others = 0;
  for (int i = 1; i <= 5; ++i) {
    clock.AfterFunc(1min * i + 1s, [&others] { ++others; });
  }
  clock.Advance(5min + 1s);  // five ticks, the first read stuck in open
  EXPECT_EQ(others, 5);
  EXPECT_EQ(cache.Reloads(), 0u);
  auto late = log_.WithMessage("certificate reload has not finished");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].level, logging::Level::kError);
  EXPECT_EQ(late[0].Text("cert"), cert_);
  EXPECT_EQ(CommonName((*settings)->Pick("")), "first");

  // The read may not have reached the FIFO yet. A writer's open that does
  // not wait succeeds only once the reader is in its open; from then on the
  // reader waits for data, and the path can hold a plain file again.
  int writer = -1;
  while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
    ASSERT_EQ(errno, ENXIO) << std::strerror(errno);
    std::this_thread::sleep_for(1ms);
  }
  WriteFile(cert_, next.cert);
  ASSERT_EQ(::write(writer, next.cert.data(), next.cert.size()),
            static_cast<ssize_t>(next.cert.size()));
  ::close(writer);
  cache.AwaitReloads(1);
  EXPECT_EQ(CommonName((*settings)->Pick("")), "after the fifo");
  EXPECT_EQ(log_.WithMessage("certificate reload has not finished").size(), 1u);
  cancel();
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
    FakeClock clock(now_);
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
      Tick(clock, *(*settings)->cache, 1ns, 1);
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
