// The relay and its clients over loopback: packets between two clients,
// packets for a peer relay's client over the mesh, watch notices, and
// client admission.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "platform/core/testing/eventually.h"
#include "platform/derp/client.h"
#include "platform/derp/server.h"
#include "platform/derp/testing/test_relay.h"

namespace brenvix::derp {
namespace {

using namespace std::chrono_literals;
using testing::TestRelay;

// Sixty-four hex digits make 32 bytes, the length OpenHello decodes. Relay and mesh client must
// hold the same key for mesh rights.
const std::string kMeshKey(64, 'a');

// Only builds the client. Tests that need the connection up at a known point call Connect; others
// rely on the first Send or Ping to bring it up.
std::shared_ptr<Client> NewTestClient(const std::string& url, NodePrivate key = NodePrivate::Generate()) {
  auto c = Client::NewClient(std::move(key), url, {}, nullptr);
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// The next packet within `d` (by default as long as the suite's waits
// give a thing to happen); the client is closed when none comes.
std::optional<ReceivedPacket> NextPacket(Client& c, Duration d = 1min) {
  // Recv blocks with no time limit of its own, so it runs on a second thread while this one waits
  // for at most `d`.
  auto fut = std::async(std::launch::async, [&c]() -> std::optional<ReceivedPacket> {
    for (;;) {
      auto m = c.Recv();
      if (!m) return std::nullopt;
      if (auto* p = std::get_if<ReceivedPacket>(&*m)) return *p;
    }
  });
  // Closing makes the blocked Recv fail, which ends the loop; without it the get below could wait
  // for good. The client is of no further use after that. A packet that arrives just before the
  // close is still returned.
  if (fut.wait_for(d) != std::future_status::ready) {
    (void)c.Close();
  }
  return fut.get();
}

TEST(Relay, TwoClientsExchangePackets) {
  TestRelay relay;
  const NodePrivate ka = NodePrivate::Generate(), kb = NodePrivate::Generate();
  auto a = NewTestClient(relay.URL(), ka);
  auto b = NewTestClient(relay.URL(), kb);
  ASSERT_TRUE(a->Connect());
  ASSERT_TRUE(b->Connect());
  EXPECT_EQ(a->ServerPublicKey(), relay.server().PublicKey());
  // The relay enters clients in its tables on its own threads, and a packet for a key not entered
  // yet is dropped as an unknown destination, so both must be counted before the first Send.
  ASSERT_TRUE(Eventually([&] { return relay.server().ClientCount() == 2; }));

  ASSERT_TRUE(a->Send(kb.Public(), "hello b"));
  auto got = NextPacket(*b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, ka.Public());
  EXPECT_EQ(got->data, "hello b");

  // The size limit is inclusive: kMaxPacketSize bytes travel whole, and one byte more is refused
  // by the sender's own Send.
  ASSERT_TRUE(b->Send(ka.Public(), std::string(kMaxPacketSize, 'x')));
  got = NextPacket(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), kMaxPacketSize);
  EXPECT_FALSE(b->Send(ka.Public(), std::string(kMaxPacketSize + 1, 'x')));
}

TEST(Relay, PingIsAnswered) {
  TestRelay relay;
  auto a = NewTestClient(relay.URL());
  // The same eight bytes must come back, and in the first message that Recv returns.
  ASSERT_TRUE(a->Ping("12345678"));
  auto m = a->Recv();
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<PongMessage>(*m));
  EXPECT_EQ(std::get<PongMessage>(*m).data, "12345678");
}

// A client that never reads fills its own queue; others are not held up.
TEST(Relay, SlowClientDoesNotBlockOthers) {
  TestRelay relay;
  const NodePrivate ka = NodePrivate::Generate(), kb = NodePrivate::Generate(),
                    kslow = NodePrivate::Generate();
  auto a = NewTestClient(relay.URL(), ka);
  auto b = NewTestClient(relay.URL(), kb);
  auto slow = NewTestClient(relay.URL(), kslow);
  ASSERT_TRUE(a->Connect() && b->Connect() && slow->Connect());
  ASSERT_TRUE(Eventually([&] { return relay.server().ClientCount() == 3; }));
  const std::string big(kMaxPacketSize, 's');
  // Nothing reads from `slow`, so these pile up on its side, yet each Send has to succeed. The
  // packet for b follows on the same connection of a, so it arrives only if the relay goes on
  // reading from a.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(a->Send(kslow.Public(), big));
  ASSERT_TRUE(a->Send(kb.Public(), "still flowing"));
  auto got = NextPacket(*b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "still flowing");
}

// The older connection of a key stays open; the newer gets the packets.
TEST(Relay, AKeyConnectedAgainKeepsTheOlderConnection) {
  TestRelay relay;
  const NodePrivate k = NodePrivate::Generate(), kb = NodePrivate::Generate();
  auto first = NewTestClient(relay.URL(), k);
  ASSERT_TRUE(first->Connect());
  auto second = NewTestClient(relay.URL(), k);
  ASSERT_TRUE(second->Connect());
  // ClientCount counts connections, not keys, so one key connected twice gives 2.
  ASSERT_TRUE(Eventually([&] { return relay.server().ClientCount() == 2; }));
  auto b = NewTestClient(relay.URL(), kb);
  ASSERT_TRUE(b->Send(k.Public(), "to the newer"));
  auto got = NextPacket(*second);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "to the newer");
  // A pong can come back only over the connection that sent the ping, so this shows that `first`
  // is still served.
  ASSERT_TRUE(first->Ping("stillopn"));
  auto m = first->Recv();
  ASSERT_TRUE(m) << "the older connection was closed";
  ASSERT_TRUE(std::holds_alternative<PongMessage>(*m));
  // Two connections of k and one of b, under two keys.
  EXPECT_EQ(relay.server().ClientCount(), 3u);
}

TEST(Relay, MeshForwardsPacketsToThePeersClients) {
  TestRelay r1, r2;
  ASSERT_TRUE(r1.server().SetMeshKey(kMeshKey));
  ASSERT_TRUE(r2.server().SetMeshKey(kMeshKey));
  // r1 watches r2 through a mesh client made with r1's own key.
  auto mesh = NewTestClient(r2.URL(), r1.server().PrivateKey());
  ASSERT_TRUE(mesh->SetMeshKey(kMeshKey));
  mesh->WatchConnectionChanges();
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  // RemovePacketForwarder finds its entry by comparing pointers, so both callbacks hand over this
  // same forwarder.
  std::shared_ptr<PacketForwarder> fwd = mesh;
  std::atomic<int> present{0};
  // The loop runs until its context is cancelled and so needs a thread of its own. Its callbacks
  // keep r1's forwarder table in step with the clients r2 announces.
  std::thread watch([&] {
    mesh->RunWatchConnectionLoop(
        ctx, r1.server().PublicKey(), {},
        [&](const NodePublic& k) {
          r1.server().AddPacketForwarder(k, fwd);
          ++present;
        },
        [&](const NodePublic& k) {
          r1.server().RemovePacketForwarder(k, fwd);
          --present;
        });
  });

  const NodePrivate ka = NodePrivate::Generate(), kb = NodePrivate::Generate();
  auto b = NewTestClient(r2.URL(), kb);
  ASSERT_TRUE(b->Connect());
  // Until r2's notice about b arrives, r1 has no forwarder for that key and would drop the packet.
  // The watcher is not told of its own key, so the one counted here is b's.
  ASSERT_TRUE(Eventually([&] { return present.load() >= 1; }));
  auto a = NewTestClient(r1.URL(), ka);
  ASSERT_TRUE(a->Send(kb.Public(), "over the mesh"));
  auto got = NextPacket(*b);
  ASSERT_TRUE(got);
  // The source stays a's key, although the packet reached r2 over the mesh client's connection.
  EXPECT_EQ(got->source, ka.Public());
  EXPECT_EQ(got->data, "over the mesh");

  // b leaves: the notice reaches the watcher.
  (void)b->Close();
  // r2 reports a key as gone once its last connection has left, and b had just one, so the count
  // falls from 1 to 0.
  EXPECT_TRUE(Eventually([&] { return present.load() == 0; }));
  cancel();
  watch.join();
}

TEST(Relay, WrongMeshKeyGetsNoMeshRights) {
  TestRelay r2;
  ASSERT_TRUE(r2.server().SetMeshKey(kMeshKey));
  const NodePrivate kb = NodePrivate::Generate(), kspoof = NodePrivate::Generate();
  auto b = NewTestClient(r2.URL(), kb);
  ASSERT_TRUE(b->Connect());
  auto intruder = NewTestClient(r2.URL());
  // Well formed but different from the relay's key. OpenHello does not fail on that, it only
  // leaves can_mesh false, so the Connect below still succeeds as for an ordinary client.
  ASSERT_TRUE(intruder->SetMeshKey(std::string(64, 'b')));
  ASSERT_TRUE(intruder->Connect());
  // A forged forward in b's direction is dropped, and watching is refused.
  ASSERT_TRUE(intruder->ForwardPacket(kspoof.Public(), kb.Public(), "forged"));
  // Silence is the expected result, so the whole wait is spent on each run; hence 300 ms in place
  // of the default minute. b is closed afterwards.
  EXPECT_FALSE(NextPacket(*b, 300ms));
}

// A peer relay that announces more clients than the watcher keeps is
// dropped, its clients with it, and watched again later.
TEST(Relay, WatchLoopDropsAPeerThatAnnouncesTooMany) {
  TestRelay r2;
  ASSERT_TRUE(r2.server().SetMeshKey(kMeshKey));
  // Holding the clients keeps their connections open, so that r2 has four keys to announce.
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(NewTestClient(r2.URL()));
    ASSERT_TRUE(clients.back()->Connect());
  }
  ASSERT_TRUE(Eventually([&] { return r2.server().ClientCount() == 4; }));
  ClientOptions opts;
  // One below the four connected clients, so the fourth announcement goes over the limit.
  opts.max_watched_keys = 3;
  auto mesh = *Client::NewClient(NodePrivate::Generate(), r2.URL(), {}, nullptr, opts);
  ASSERT_TRUE(mesh->SetMeshKey(kMeshKey));
  mesh->WatchConnectionChanges();
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  testing::LogLines info;
  // Guards `present` and `added`, which the callbacks change on the watch thread while the test
  // polls them.
  std::mutex mu;
  std::set<NodePublic> present;
  int added = 0;
  std::thread watch([&] {
    // The key passed as the watcher's own is a fresh one, so the loop does not take r2 for itself
    // and stop.
    mesh->RunWatchConnectionLoop(
        ctx, NodePrivate::Generate().Public(), info.Func(),
        [&](const NodePublic& k) {
          std::lock_guard lock(mu);
          present.insert(k);
          ++added;
        },
        [&](const NodePublic& k) {
          std::lock_guard lock(mu);
          present.erase(k);
        });
  });
  EXPECT_TRUE(Eventually([&] { return info.Contains("announced more than 3 clients"); }));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    // Three keys were added and all three removed again; the fourth trips the limit without
    // reaching the add callback. A second round of watching would raise `added` above 3, so this
    // state has to be seen before that.
    return present.empty() && added == 3;
  }));
  cancel();
  watch.join();
}

TEST(Relay, WatchLoopStopsWhenThePeerIsItself) {
  TestRelay r1;
  ASSERT_TRUE(r1.server().SetMeshKey(kMeshKey));
  // The client uses the relay's own private key, as a relay does when its mesh list names itself.
  auto self = NewTestClient(r1.URL(), r1.server().PrivateKey());
  ASSERT_TRUE(self->SetMeshKey(kMeshKey));
  self->WatchConnectionChanges();
  testing::LogLines info;
  // Returns by itself, with the context still live.
  self->RunWatchConnectionLoop(Context::Background(), r1.server().PublicKey(), info.Func(),
                               [](const NodePublic&) {}, [](const NodePublic&) {});
  // The log line tells this ending apart from a return for some other cause.
  EXPECT_TRUE(info.Contains("this relay"));
}

// One outcome of the admission function: true, false or an error. `fail_open` matters only for the
// error, and an empty `log_part` means the log is not checked.
struct AdmissionCase {
  std::string name;
  std::function<Result<bool>(const VerifyClientRequest&)> verify;
  bool fail_open;
  bool admitted;
  std::string log_part;
};

TEST(Relay, ClientAdmission) {
  // "denied" sets fail_open to show that a clear refusal stands regardless; the two "unreachable"
  // cases differ in that flag alone, and so in whether the client gets in.
  const std::vector<AdmissionCase> cases = {
      {"allowed", [](const VerifyClientRequest&) -> Result<bool> { return true; }, false, true, ""},
      {"denied", [](const VerifyClientRequest&) -> Result<bool> { return false; }, true, false,
       "rejected by admission controller"},
      {"unreachable", [](const VerifyClientRequest&) -> Result<bool> { return Failf("dial"); },
       false, false, "admission controller unreachable"},
      {"unreachable, fail open",
       [](const VerifyClientRequest&) -> Result<bool> { return Failf("dial"); }, true, true,
       "admission controller unreachable; allowing client nodekey:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay;
    VerifyClientRequest seen;
    // Installed before the first client connects, because the setter takes no lock.
    relay.server().SetVerifyClientFunc(
        [&](const VerifyClientRequest& r) {
          seen = r;
          return c.verify(r);
        },
        c.fail_open);
    const NodePrivate k = NodePrivate::Generate();
    auto cl = NewTestClient(relay.URL(), k);
    // A refusal has to show in Connect itself, not only in a later Send or Recv.
    EXPECT_EQ(static_cast<bool>(cl->Connect()), c.admitted);
    EXPECT_EQ(seen.node, k.Public());
    EXPECT_EQ(seen.source_ip, "127.0.0.1");
    if (!c.log_part.empty()) {
      EXPECT_TRUE(relay.logs.Contains(c.log_part));
    }
    if (!c.admitted) {
      EXPECT_EQ(relay.server().ClientCount(), 0u);
    }
  }
}

TEST(Relay, MeshPeersSkipAdmission) {
  TestRelay relay;
  ASSERT_TRUE(relay.server().SetMeshKey(kMeshKey));
  relay.server().SetVerifyClientFunc([](const VerifyClientRequest&) -> Result<bool> { return false; },
                                     false);
  // The admission function refuses everyone, so this client can get in only by its mesh key. The
  // plain client after it shows that the function is in force.
  auto peer = NewTestClient(relay.URL());
  ASSERT_TRUE(peer->SetMeshKey(kMeshKey));
  EXPECT_TRUE(peer->Connect());
  EXPECT_FALSE(NewTestClient(relay.URL())->Connect());
}

// The admission endpoint over HTTP: the body it is sent, and its answers.
TEST(Relay, AdmissionOverHTTP) {
  // Guards `body`, `answer` and `status`, which the verifier's handler uses on another thread.
  std::mutex mu;
  std::string body;
  std::string answer = R"({"Allow":true})";
  int status = 200;
  http::ServerOptions o;
  o.host = "127.0.0.1";
  o.io_threads = 1;
  http::Server verifier(o, [&](http::Exchange& ex) {
    std::lock_guard lock(mu);
    body = ex.request().body;
    ex.Data(status, "application/json", answer);
  });
  // Listening comes first because the URL given to the relay needs the port.
  ASSERT_TRUE(verifier.Listen());
  // Serve blocks until Stop is called at the end, after which the thread can be joined.
  std::thread serve([&] { (void)verifier.Serve(); });

  TestRelay relay;
  relay.server().SetVerifyClientURL(fmt::format("http://127.0.0.1:{}/verify", verifier.Port()),
                                    false);
  const NodePrivate k = NodePrivate::Generate();
  EXPECT_TRUE(NewTestClient(relay.URL(), k)->Connect());
  {
    std::lock_guard lock(mu);
    // The comparison is exact, so field order and the absence of spaces are part of what is
    // checked.
    EXPECT_EQ(body, R"({"NodePublic":")" + k.Public().String() + R"(","Source":"127.0.0.1"})");
    answer = R"({"Allow":false})";
  }
  EXPECT_FALSE(NewTestClient(relay.URL())->Connect());
  {
    std::lock_guard lock(mu);
    answer = R"({"Allow":true})";
    // The body still says yes, but a status other than 200 refuses the client before the body is
    // looked at.
    status = 403;
  }
  EXPECT_FALSE(NewTestClient(relay.URL())->Connect());
  verifier.Stop();
  serve.join();
}

TEST(Relay, ClientRefusesURLs) {
  // In turn: no scheme, a scheme with no default port and none given, an empty host, and a port
  // above 65535.
  for (const char* bad : {"derp.example.com", "ftp://relay.example.com/derp", "https://:443/derp",
                          "https://relay:99999/derp"}) {
    EXPECT_FALSE(Client::NewClient(NodePrivate::Generate(), bad, {}, nullptr)) << bad;
  }
  // The ftp URL passes here because it names its port; http and https may leave it out. An IPv6
  // host is written in brackets.
  for (const char* good : {"https://relay.example.com/derp", "http://relay/derp",
                           "ftp://relay.example.com:21/derp", "https://[::1]:8443/derp"}) {
    EXPECT_TRUE(Client::NewClient(NodePrivate::Generate(), good, {}, nullptr)) << good;
  }
}

}  // namespace
}  // namespace brenvix::derp
