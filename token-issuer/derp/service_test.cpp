// The relay on the main service: the switch, the paths before the router,
// and relay clients upgrading over the service's TLS listener.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/core/testing/eventually.h"
#include "platform/derp/client.h"
#include "platform/derp/testing/wire_client.h"
#include "token-issuer/derp/server.h"
#include "token-issuer/derp/startup.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"
#include "token-issuer/servertools/testing/test_certs.h"

namespace brenvix::tokenissuer::derp {
namespace {

using namespace std::chrono_literals;
namespace st = servertools::testing;
namespace svc = service::tokenissuer;
namespace relay = ::brenvix::derp;

class DERPServiceTest : public ::testing::Test {
 protected:
  void Start(servertools::ServerConfig cfg, svc::ServiceOption derp) {
    auto s = svc::NewService(cfg, {svc::WithCtxOption(ctx_), svc::WithListenHost("127.0.0.1"),
                                   svc::WithLogger(log_.Logger()), std::move(derp)});
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
    runner_ = std::thread([this] { (void)svc_->Run(); });
    ASSERT_TRUE(svc_->IsReady()->WaitFor(5s));
  }
  // A new relay, and a configuration of the service's TLS listener with a
  // fresh self-signed certificate; `cert_` names its file.
  servertools::ServerConfig NewRelayOverTLS() {
    const std::string dir = st::MakeTempDir();
    const auto pem = st::MakeSelfSigned("localhost");
    cert_ = dir + "/cert.pem";
    st::WriteFile(cert_, pem.cert);
    st::WriteFile(dir + "/key.pem", pem.key);
    auto made = Server::New({});
    EXPECT_TRUE(made);
    if (made) relay_ = std::move(*made);
    return servertools::NewServerConfig(st::FreePort())
        .WithTLS({.CertificatePath = cert_, .CertificateKeyPath = dir + "/key.pem"});
  }
  // The service with the relay on its main listener.
  void StartWithRelay(servertools::ServerConfig cfg) {
    Server* r = relay_.get();
    Start(cfg, svc::WithDERPHandler(r->Handler(), IsDERPPath,
                                    [r](servertools::TLSSettings& t) { r->ModifyTLSConfig(&t); }));
  }
  void TearDown() override {
    // Relay sessions end before the listener takes their sockets away.
    if (relay_) (void)relay_->relay_server()->Close();
    cancel_();
    if (runner_.joinable()) runner_.join();
    svc_.reset();
  }

  CancelFunc cancel_;
  Context ctx_ = Context::Background().WithCancel(&cancel_);
  st::CaptureLog log_;
  std::unique_ptr<svc::Service> svc_;
  std::thread runner_;
  std::unique_ptr<Server> relay_;
  std::string cert_;
};

TEST_F(DERPServiceTest, SwitchedOffByDefault) {
  auto off = StartDERP(ctx_, settings::Settings::ForTest({}));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
}

TEST_F(DERPServiceTest, PathsGoToTheRelayBeforeTheRouter) {
  auto on = StartDERP(ctx_, settings::Settings::ForTest({{"features.derp_enabled", "true"}}));
  ASSERT_TRUE(on) << on.error().Message();
  ASSERT_TRUE(on->has_value());
  auto cfg = servertools::NewServerConfig(st::FreePort());
  cfg.MinFailureDuration = Duration::zero();
  Start(cfg, **on);
  auto c = st::Client::Connect(svc_->Port());
  ASSERT_TRUE(c);
  struct Want {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Want> cases = {
      {"GET", "/derp/probe", 200, ""},
      {"HEAD", "/derp/latency-check", 200, ""},
      {"POST", "/derp/probe", 405, "bogus probe method\n"},
      {"GET", "/generate_204", 204, ""},
      {"GET", "/derp/", 404, "404 page not found\n"},
      {"GET", "/derp", 426, "DERP requires connection upgrade"},
      {"GET", "/nowhere", 404, R"({"code":1001,"error":"no matching operation was found"})"},
  };
  for (const Want& w : cases) {
    SCOPED_TRACE(w.path);
    auto r = w.method == "HEAD" ? ((*c)->Send("HEAD " + w.path + " HTTP/1.1\r\nHost: x\r\n\r\n"),
                                   (*c)->Read(5000ms, true))
                                : (*c)->Do(w.method, w.path);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, w.status);
    EXPECT_EQ(r->body, w.body);
    // Only the router's chain stamps a request id.
    EXPECT_EQ(r->headers.Get("request-id").empty(), w.path != "/nowhere");
  }

  // A WebSocket naming the "derp" subprotocol is taken by the relay too.
  auto ws = st::Client::Connect(svc_->Port());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(
      (*ws)->Send("GET /derp HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Protocol: derp\r\n\r\n"));
  auto up = (*ws)->Read(5000ms, true);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->status, 101);
  EXPECT_EQ(up->headers.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(up->headers.Get("Sec-WebSocket-Protocol"), "derp");
  // Hanging up ends the relay's wait for the client's handshake.
  (*ws)->Close();
}

TEST_F(DERPServiceTest, RelayClientsOverTheServicesTLS) {
  auto cfg = NewRelayOverTLS();
  ASSERT_TRUE(relay_);
  StartWithRelay(cfg);

  const std::string url = fmt::format("https://localhost:{}/derp", svc_->Port());
  relay::ClientOptions o;
  o.ca_file = cert_;
  const relay::NodePrivate ka = relay::NodePrivate::Generate(), kb = relay::NodePrivate::Generate();
  auto a = *relay::Client::NewClient(ka, url, {}, nullptr, o);
  auto b = *relay::Client::NewClient(kb, url, {}, nullptr, o);
  ASSERT_TRUE(a->Connect());
  ASSERT_TRUE(b->Connect());
  // The relay drops packets for a peer it has not registered yet; a client
  // is registered a moment after its handshake.
  EXPECT_TRUE(brenvix::Eventually([&] { return relay_->relay_server()->ClientCount() >= 2; }));
  ASSERT_EQ(relay_->relay_server()->ClientCount(), 2u);
  EXPECT_EQ(a->ServerPublicKey(), relay_->relay_server()->PublicKey());
  // Both ways at once: the relay reads and writes each TLS stream together.
  auto recv = [](relay::Client& c, int n) {
    int got = 0;
    while (got < n) {
      auto m = c.Recv();
      if (!m) break;
      got += std::holds_alternative<relay::ReceivedPacket>(*m);
    }
    return got;
  };
  // Fewer packets than a client's send queue holds: the relay drops what a
  // slow reader cannot take, and a loaded machine must not make that a
  // test failure.
  constexpr int kPackets = 20;
  static_assert(kPackets < static_cast<int>(relay::kPerClientSendQueueDepth));
  auto at_b = std::async(std::launch::async, recv, std::ref(*b), kPackets);
  auto at_a = std::async(std::launch::async, recv, std::ref(*a), kPackets);
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(a->Send(kb.Public(), std::string(1000, 'a')));
    ASSERT_TRUE(b->Send(ka.Public(), std::string(1000, 'b')));
  }
  if (at_b.wait_for(20s) != std::future_status::ready) (void)b->Close();
  if (at_a.wait_for(20s) != std::future_status::ready) (void)a->Close();
  EXPECT_EQ(at_b.get(), kPackets);
  EXPECT_EQ(at_a.get(), kPackets);
}

// A node as the overlay network ships it, written from the wire format:
// TLS 1.3 finds the meta certificate in the listener's chain, so it sends
// "Derp-Fast-Start: 1" with its ClientInfo and reads no HTTP answer; it
// then idles past a keep-alive period and asks for a key nobody holds.
TEST_F(DERPServiceTest, FastStartNodeOverTLS13OnTheMainListener) {
  auto cfg = NewRelayOverTLS();
  ASSERT_TRUE(relay_);
  relay_->relay_server()->SetKeepAlive(300ms, 100ms);
  StartWithRelay(cfg);

  relay::testing::WireClient node;
  ASSERT_TRUE(node.Connect(svc_->Port(), {.tls = true}, 10s)) << node.error();
  EXPECT_EQ(node.tls_version(), TLS1_3_VERSION);
  EXPECT_EQ(node.meta_version(), 2);
  EXPECT_TRUE(node.used_fast_start());
  EXPECT_LE(node.frames_before_info(), 1);
  EXPECT_EQ(node.server_info(), R"({"version":2})");

  for (int i = 0; i < 2; ++i) {
    auto f = node.Next(5s);
    ASSERT_TRUE(f) << node.error();
    EXPECT_EQ(f->type, relay::testing::WireClient::kKeepAlive);
  }
  const std::string nobody(32, 'n');
  const std::string disco = std::string("TS\xF0\x9F\x92\xAC") + std::string(56, 'd');
  ASSERT_TRUE(node.SendPacket(nobody, disco));
  for (;;) {
    auto f = node.Next(5s);
    ASSERT_TRUE(f) << node.error();
    if (f->type == relay::testing::WireClient::kKeepAlive) continue;
    EXPECT_EQ(f->type, relay::testing::WireClient::kPeerGone);
    EXPECT_EQ(f->payload, nobody + '\x01') << "reason: not here";
    break;
  }

  // Records that follow the request's at once are not lost when the
  // connection changes hands.
  for (int i = 0; i < 5; ++i) {
    relay::testing::WireClient split;
    ASSERT_TRUE(split.Connect(svc_->Port(), {.tls = true, .split_hello = true}, 10s))
        << split.error();
  }

  // A node that finds no meta certificate (or speaks TLS 1.2) reads the 101.
  relay::testing::WireClient plain;
  ASSERT_TRUE(plain.Connect(svc_->Port(), {.tls = true, .fast_start = false}, 10s))
      << plain.error();
  EXPECT_FALSE(plain.used_fast_start());
  ASSERT_TRUE(plain.SendPacket(node.PublicKey(), "from the plain upgrade"));
  for (;;) {
    auto f = node.Next(5s);
    ASSERT_TRUE(f) << node.error();
    if (f->type == relay::testing::WireClient::kKeepAlive) continue;
    EXPECT_EQ(f->payload, std::string(plain.PublicKey()) + "from the plain upgrade");
    break;
  }
}

}  // namespace
}  // namespace brenvix::tokenissuer::derp
