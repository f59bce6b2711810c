#include "token-issuer/derp/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "platform/core/testing/eventually.h"
#include "platform/derp/meta_cert.h"
#include "platform/derp/testing/test_relay.h"
#include "platform/net/socket_conn.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/test_certs.h"
#include "token-issuer/servertools/tls.h"

namespace brenvix::tokenissuer::derp {
namespace {

using namespace std::chrono_literals;
namespace st = servertools::testing;

class DERPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetLogger(log_.Logger());
    dir_ = st::MakeTempDir();
  }
  void TearDown() override { logging::SetLogger(saved_); }

  std::string PSKFile(const std::string& content) {
    const std::string path = dir_ + "/mesh.psk." + std::to_string(++files_);
    st::WriteFile(path, content);
    return path;
  }

  logging::Logger saved_ = logging::GetLogger();
  st::CaptureLog log_;
  std::string dir_;
  int files_ = 0;
};

const std::string kHex64(64, 'c');

TEST_F(DERPServerTest, NewRefusesBadSettings) {
  struct Case {
    std::string name;
    Config cfg;
    std::string want;  // empty: accepted
  };
  const std::string good = PSKFile(kHex64 + "\n");
  const std::string short_key = PSKFile(std::string(63, 'c'));
  const std::vector<Case> cases = {
      {"no settings", {}, ""},
      {"key with a line break", {good, {"relay.example"}}, ""},
      {"unreadable key",
       {dir_ + "/missing", {}},
       "reading DERP mesh PSK file: open " + dir_ + "/missing"},
      {"63 digits", {short_key, {}}, "invalid DERP mesh PSK in " + short_key + ": "},
      {"peers without key", {"", {"relay.example"}}, "derp.mesh_with requires derp.mesh_psk_file"},
      {"port 0, STUN off", {.STUNEnabled = false, .STUNPort = 0}, ""},
      {"port 0, STUN on", {.STUNEnabled = true, .STUNPort = 0}, "invalid derp.stun_port 0"},
      {"port 65535", {.STUNEnabled = true, .STUNPort = 65535}, ""},
      {"port 65536", {.STUNEnabled = true, .STUNPort = 65536}, "invalid derp.stun_port 65536"},
      {"fail open alone", {.VerifyClientURLFailOpen = true}, ""},
      {"slash at the end",
       {good, {"relay.example/"}},
       R"(invalid derp.mesh_with entry "relay.example/", want host, host/dialHost or a URL)"},
      {"slash at the start",
       {good, {"/10.0.0.1"}},
       R"(invalid derp.mesh_with entry "/10.0.0.1", want host, host/dialHost or a URL)"},
      {"two slashes",
       {good, {"a/b/c"}},
       R"(invalid derp.mesh_with entry "a/b/c", want host, host/dialHost or a URL)"},
      {"other scheme without port",
       {good, {"ftp://relay.example/derp"}},
       R"(invalid derp.mesh_with entry "ftp://relay.example/derp": )"},
      // The entry is named without its userinfo.
      {"a port that is no port",
       {good, {"https://mesh:s3cr3t@relay.example:x/derp"}},
       R"(invalid derp.mesh_with entry "https://xxxxx@relay.example:x/derp": parse )"
       R"(https://xxxxx@relay.example:x/derp: invalid port)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server::New(c.cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Message().starts_with(c.want)) << s.error().Message();
    }
  }
}

TEST_F(DERPServerTest, MeshClientsFromEntries) {
  auto s = Server::New({PSKFile(kHex64),
                        {"relay-a.example", "relay-b.example/relay-b.example",
                         "relay-c.example/127.0.0.1", "http://127.0.0.1:1/derp"}});
  ASSERT_TRUE(s) << s.error().Message();
  const auto& mc = (*s)->mesh_clients();
  ASSERT_EQ(mc.size(), 4u);
  EXPECT_EQ(mc[0]->url(), "https://relay-a.example/derp");
  EXPECT_FALSE(mc[0]->dialer());
  // The same host behind the slash: no override.
  EXPECT_FALSE(mc[1]->dialer());
  EXPECT_EQ(mc[3]->url(), "http://127.0.0.1:1/derp");
  EXPECT_FALSE(mc[3]->dialer());
  // Another dial host: dialed at the port the URL implies.
  ASSERT_TRUE(mc[2]->dialer());
  EXPECT_EQ(mc[2]->port(), 443);
  auto l = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto conn = mc[2]->dialer()("tcp", fmt::format("relay-c.example:{}", (*l)->Port()));
  EXPECT_TRUE(conn) << conn.error().Message();
  EXPECT_FALSE(mc[2]->dialer()("tcp", "no-port"));
}

TEST(IsDERPPath, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/derp", true},          {"/derp/", true},          {"/derp/probe", true},
      {"/derp/anything", true}, {"/generate_204", true},   {"/derpx", false},
      {"/DERP", false},         {"/generate_204/", false}, {"/", false},
      {"/v1/derp", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(IsDERPPath(p), want) << p;
}

std::shared_ptr<SSL_CTX> NewCtx() {
  return std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
}

TEST_F(DERPServerTest, ModifyTLSConfigAppendsTheMetaCertificate) {
  auto s = Server::New({});
  ASSERT_TRUE(s);
  (*s)->ModifyTLSConfig(nullptr);

  servertools::TLSSettings empty(NewCtx());
  (*s)->ModifyTLSConfig(&empty);
  EXPECT_FALSE(empty.HasGetCertificate());

  const auto pem = st::MakeSelfSigned("leaf");
  auto cert = servertools::ParseCertificate(pem.cert, pem.key);
  ASSERT_TRUE(cert);
  servertools::TLSSettings one(NewCtx());
  one.AddCertificate(*cert);
  (*s)->ModifyTLSConfig(&one);
  ASSERT_TRUE(one.HasGetCertificate());
  for (const char* name : {"", "other.example"}) {
    auto served = one.Pick(name);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->leaf(), (*cert)->leaf());
    ASSERT_EQ(sk_X509_num(served->chain()), 1);
    auto key = ::brenvix::derp::KeyFromMetaCert(sk_X509_value(served->chain(), 0));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, (*s)->relay_server()->PublicKey());
  }
  // The wrapped certificate is untouched.
  EXPECT_EQ((*cert)->chain() ? sk_X509_num((*cert)->chain()) : 0, 0);
}

TEST_F(DERPServerTest, RunWatchesPeersAndForwardsOverTheMesh) {
  const std::string psk = PSKFile(kHex64);
  auto b = Server::New({psk});
  ASSERT_TRUE(b);
  ::brenvix::derp::testing::TestRelay relay_b((*b)->relay_server(), (*b)->Handler());
  auto a = Server::New({psk, {relay_b.URL()}});
  ASSERT_TRUE(a) << a.error().Message();
  ::brenvix::derp::testing::TestRelay relay_a((*a)->relay_server(), (*a)->Handler());

  CancelFunc cancel;
  const Context ctx = Context::Background().WithCancel(&cancel);
  auto ran = std::async(std::launch::async, [&] { return (*a)->Run(ctx); });
  auto running = log_.WaitFor("DERP server running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].Text("component"), "derp");
  EXPECT_EQ(running[0].Text("publicKey"), (*a)->relay_server()->PublicKey().String());
  EXPECT_TRUE(running[0].Has("meshWith"));
  EXPECT_TRUE(running[0].Has("stunEnabled"));

  namespace relay = ::brenvix::derp;
  const relay::NodePrivate ka = relay::NodePrivate::Generate(), kb = relay::NodePrivate::Generate();
  auto cb = *relay::Client::NewClient(kb, relay_b.URL(), {}, nullptr);
  ASSERT_TRUE(cb->Connect());
  auto ca = *relay::Client::NewClient(ka, relay_a.URL(), {}, nullptr);
  // Packets go out once a's watcher has learnt of b.
  auto got = std::async(std::launch::async, [&]() -> std::string {
    for (;;) {
      auto m = cb->Recv();
      if (!m) return "";
      if (auto* p = std::get_if<relay::ReceivedPacket>(&*m)) return p->data;
    }
  });
  bool sent = true;
  EXPECT_TRUE(Eventually([&] {
    sent = sent && ca->Send(kb.Public(), "via a");
    return !sent || got.wait_for(20ms) == std::future_status::ready;
  }));
  ASSERT_TRUE(sent);
  if (got.wait_for(0s) != std::future_status::ready) (void)cb->Close();
  EXPECT_EQ(got.get(), "via a");
  cancel();
  EXPECT_TRUE(ran.get());
}

TEST_F(DERPServerTest, RunLogsThePacketDropsByReason) {
  auto s = Server::New({});
  ASSERT_TRUE(s);
  (*s)->SetStatsInterval(10ms);
  ::brenvix::derp::testing::TestRelay relay((*s)->relay_server(), (*s)->Handler());
  CancelFunc cancel;
  const Context ctx = Context::Background().WithCancel(&cancel);
  auto ran = std::async(std::launch::async, [&] { return (*s)->Run(ctx); });
  ASSERT_EQ(log_.WaitFor("DERP server running").size(), 1u);
  namespace relay_ns = ::brenvix::derp;
  auto c =
      *relay_ns::Client::NewClient(relay_ns::NodePrivate::Generate(), relay.URL(), {}, nullptr);
  ASSERT_TRUE(c->Send(relay_ns::NodePrivate::Generate().Public(), "to nobody"));
  auto lines = log_.WaitFor("DERP relay packet drops");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::kDebug);
  EXPECT_EQ(lines[0].Text("drops"), "queue_head=0 write_error=0 unknown_dest=1 gone=0");
  EXPECT_EQ(lines[0].Int("connections"), 1);
  cancel();
  EXPECT_TRUE(ran.get());
  // Nothing new, no new line.
  EXPECT_EQ(log_.WithMessage("DERP relay packet drops").size(), 1u);
}

TEST_F(DERPServerTest, STUNOnABusyPortFailsRunButNotTheRelay) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin6_port);

  auto s = Server::New({.STUNEnabled = true, .STUNPort = port});
  ASSERT_TRUE(s);
  ::brenvix::derp::testing::TestRelay relay((*s)->relay_server(), (*s)->Handler());
  Status ran = (*s)->Run(Context::Background());
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Message().starts_with(fmt::format("STUN listen on :{}: ", port)))
      << ran.error().Message();
  EXPECT_TRUE(log_.WithMessage("DERP server running").empty());
  auto c = ::brenvix::derp::Client::NewClient(::brenvix::derp::NodePrivate::Generate(), relay.URL(),
                                              {}, nullptr);
  EXPECT_TRUE((*c)->Connect());
  ::close(fd);
}

TEST_F(DERPServerTest, STUNAnswersWhenEnabled) {
  auto probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(probe);  // free again; reused at once below

  auto s = Server::New({.STUNEnabled = true, .STUNPort = port});
  ASSERT_TRUE(s);
  CancelFunc cancel;
  const Context ctx = Context::Background().WithCancel(&cancel);
  auto ran = std::async(std::launch::async, [&] { return (*s)->Run(ctx); });
  ASSERT_EQ(log_.WaitFor("DERP server running").size(), 1u);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A Binding request as the overlay's clients send it (its FINGERPRINT
  // computed with Python's zlib).
  const std::string req(
      "\x00\x01\x00\x14\x21\x12\xA4\x42"
      "abcdefghijkl"
      "\x80\x22\x00\x08tailnode"
      "\x80\x28\x00\x04\x64\x06\x97\x29",
      40);
  ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 32);
  EXPECT_EQ(std::string(buf + 8, 12), "abcdefghijkl");
  ::close(fd);
  cancel();
  EXPECT_TRUE(ran.get());
}

}  // namespace
}  // namespace brenvix::tokenissuer::derp
