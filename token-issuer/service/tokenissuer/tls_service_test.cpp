// The service over TLS: protocol versions and certificate reload.
#include <gtest/gtest.h>

#include <thread>

#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"
#include "token-issuer/servertools/testing/test_certs.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace brenvix::service::tokenissuer {
namespace {

using namespace std::chrono_literals;
using servertools::testing::CaptureLog;
using servertools::testing::Client;
using servertools::testing::ClientOptions;
using servertools::testing::FreePort;
using servertools::testing::MakeSelfSigned;
using servertools::testing::PemPair;
using servertools::testing::WriteFile;

// Runs one service over TLS on its own thread, reading its certificate pair from a temporary
// directory that a test may overwrite while the service is up. SetUp only prepares the files and
// the logger, so a test must call Start before it touches svc_.
class TLSServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = servertools::testing::MakeTempDir();
    Put(MakeSelfSigned("first"));
    // NewService is given no logger in Start, so its messages reach log_ through the process-wide
    // logger. The old one is kept for TearDown to put back.
    previous_ = logging::GetLogger();
    logging::SetLogger(log_.Logger());
  }
  void TearDown() override {
    // The order matters: cancelling ends Run, the join waits for the thread that still uses svc_,
    // and only then may the service be destroyed. The joinable check covers a test whose Start
    // failed before the thread was made.
    cancel_();
    if (runner_.joinable()) runner_.join();
    svc_.reset();
    logging::SetLogger(previous_);
  }
  // The two files are written one after the other. A reload that falls between them finds a pair
  // that does not match, keeps the old certificate and leaves the new one to a later tick.
  void Put(const PemPair& p) {
    WriteFile(dir_ + "/cert.pem", p.cert);
    WriteFile(dir_ + "/key.pem", p.key);
  }
  // With min_failure at zero a 404 comes back at once; a larger value makes the service hold
  // failed answers for that long.
  void Start(bool reload, Duration min_failure = Duration::zero()) {
    servertools::TLSConfig tls{.CertificatePath = dir_ + "/cert.pem",
                               .CertificateKeyPath = dir_ + "/key.pem",
                               .AllowReloading = reload,
                               .CertificateReloadInterval = 200ms};
    auto cfg = servertools::NewServerConfig(FreePort()).WithTLS(tls);
    cfg.MinFailureDuration = min_failure;
    auto svc = NewService(cfg, {WithCtxOption(ctx_), WithListenHost("127.0.0.1")});
    ASSERT_TRUE(svc) << svc.error().Message();
    // svc_ must be set before the thread starts, because the thread reads it through this.
    svc_ = std::move(*svc);
    runner_ = std::thread([this] { (void)svc_->Run(); });
    ASSERT_TRUE(svc_->IsReady()->WaitFor(5s));
  }
  // Each call makes a fresh handshake, since an open connection keeps the certificate it began
  // with. A failure is returned as text, so it fails a name comparison and shows its reason in the
  // test output.
  std::string ServedName() {
    auto c = Client::Connect(svc_->Port(), ClientOptions{.tls = true});
    if (!c) return "handshake failed: " + c.error().Message();
    return (*c)->PeerCommonName();
  }
  // Polls new handshakes until `name` is served or `limit` passes.
  bool Serves(const std::string& name, std::chrono::milliseconds limit) {
    // The limit is checked only before each handshake, so a slow last attempt can overrun it.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ServedName() == name) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string dir_;
  CaptureLog log_;
  logging::Logger previous_{nullptr};
  CancelFunc cancel_;
  // Must stay declared after cancel_: members are initialized in order, and this initializer fills
  // cancel_.
  Context ctx_ = Context::Background().WithCancel(&cancel_);
  std::unique_ptr<Service> svc_;
  std::thread runner_;
};

TEST_F(TLSServiceTest, OnlyTLS12And13AreAccepted) {
  Start(false);
  // With no version bounds the two sides settle on the highest version they share.
  auto v13 = Client::Connect(svc_->Port(), ClientOptions{.tls = true});
  ASSERT_TRUE(v13) << v13.error().Message();
  EXPECT_EQ((*v13)->Version(), TLS1_3_VERSION);
  auto r = (*v13)->Do("GET", "/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"code":1001,"error":"no matching operation was found"})");

  auto v12 =
      Client::Connect(svc_->Port(), ClientOptions{.tls = true, .max_version = TLS1_2_VERSION});
  ASSERT_TRUE(v12) << v12.error().Message();
  EXPECT_EQ((*v12)->Version(), TLS1_2_VERSION);

  // Minimum and maximum are both 1.1, so the client cannot move up to a version the service
  // accepts.
  auto v11 = Client::Connect(
      svc_->Port(),
      ClientOptions{.tls = true, .min_version = TLS1_1_VERSION, .max_version = TLS1_1_VERSION});
  EXPECT_FALSE(v11);
}

TEST_F(TLSServiceTest, ReplacedFilesAreServedAfterTheTickAndABrokenPairKeepsTheOld) {
  Start(true);
  EXPECT_EQ(ServedName(), "first");
  // A connection opened before the swap keeps working afterwards.
  auto kept = Client::Connect(svc_->Port(), ClientOptions{.tls = true});
  ASSERT_TRUE(kept);

  Put(MakeSelfSigned("second"));
  // 3000 ms spans fifteen reload intervals of 200 ms.
  EXPECT_TRUE(Serves("second", 3000ms));
  auto r = (*kept)->Do("GET", "/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  WriteFile(dir_ + "/cert.pem", MakeSelfSigned("third").cert);  // no longer matches the key
  // Two logged failures show that the broken pair was really tried, and more than once. Without
  // this wait the next check could pass before any reload had happened.
  ASSERT_GE(log_.WaitFor("error while reloading certificate", 2).size(), 2u);
  EXPECT_EQ(ServedName(), "second");
}

// The service is built but never run, so the hook must be called within NewService itself.
TEST(TLSServiceHooks, TheRelayAmendsTheTLSSettingsOnceWhenTLSIsOn) {
  std::string dir = servertools::testing::MakeTempDir();
  auto pair = MakeSelfSigned("fixed");
  WriteFile(dir + "/cert.pem", pair.cert);
  WriteFile(dir + "/key.pem", pair.key);
  auto cfg = servertools::NewServerConfig(FreePort())
                 .WithTLS(servertools::TLSConfig{.CertificatePath = dir + "/cert.pem",
                                                 .CertificateKeyPath = dir + "/key.pem"});
  int calls = 0;
  std::size_t fixed = 0;
  // Starts true, as fixed starts at zero, so the checks below cannot pass unless the hook has set
  // both.
  bool had_callback = true;
  auto svc = NewService(
      cfg, {WithDERPHandler([](http::Exchange&) {}, [](std::string_view) { return false; },
                            [&](servertools::TLSSettings& tls) {
                              ++calls;
                              fixed = tls.Certificates().size();
                              had_callback = tls.HasGetCertificate();
                            })});
  ASSERT_TRUE(svc) << svc.error().Message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fixed, 1u);
  EXPECT_FALSE(had_callback);
}

TEST_F(TLSServiceTest, HeldFailuresLeaveTheTLSConnectionUsable) {
  Start(false, 300ms);
  auto c = Client::Connect(svc_->Port(), ClientOptions{.tls = true});
  ASSERT_TRUE(c) << c.error().Message();
  // The second round shows that the first held failure left the same connection open.
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = (*c)->Do("GET", "/nope");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 404);
    // Ten milliseconds below the configured 300, as slack between the test's clock readings and
    // the service's hold.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  }
  // A request sent while the answer is held is answered after it.
  ASSERT_TRUE((*c)->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  // 50 ms is well inside the 300 ms hold, so /b goes out while the answer to /a is still pending.
  // HTTP/1.1 answers such requests in the order they were sent.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*c)->Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = (*c)->Read();
  auto b = (*c)->Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(b->status, 404);
}

}  // namespace
}  // namespace brenvix::service::tokenissuer
