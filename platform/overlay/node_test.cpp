// Two nodes through a loopback relay, each a tunnel peer of the other with
// TCP inside: streams by port, silence for other ports and other keys,
// hostile datagrams, bounded waits; and the connection address text.
#include "platform/overlay/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/derp/client.h"
#include "platform/derp/testing/test_relay.h"
#include "platform/overlay/knobs.h"
#include "platform/overlay/stream.h"
#include "platform/testing/thread_exit_mark.h"

namespace brenvix::overlay {
namespace {

using namespace std::chrono_literals;

// Fills the key with one byte, so nodes given the same number share a key: the text of Psk(7)
// starts with psk:0707.
PresharedKey Psk(std::uint8_t b) {
  KeyBytes k;
  k.fill(b);
  return PresharedKey(k);
}

// The port must not be 0, which Node::Start would replace with 443.
RelayRegion Region(std::uint16_t port) {
  RelayRegion r{900, "pd", "protocol-diagnostics", {}};
  r.Nodes.push_back({"relay", 900, "127.0.0.1", "", -1, port, false});
  return r;
}

// Any read error ends the text, be it end of stream or a reset, so callers compare the content to
// tell a full answer from a cut one.
std::string ReadAll(net::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

class NodeTest : public ::testing::Test {
 protected:
  // Node::Start reads the setting when it builds the relay URL, so it has to be set before a node
  // starts.
  void SetUp() override { SetKnob(kKnobUseDERPHTTP, "true"); }

  // Returns once the node holds its relay connection, so a test can dial at once. Every node gets
  // a fresh key, and an empty hook serves no port.
  std::unique_ptr<Node> StartNode(PresharedKey psk, TCPHook hook = {}) {
    NodeOptions o;
    o.key = NodePrivate::Generate();
    o.psk = psk;
    o.region = Region(relay_.port());
    o.tcp = std::move(hook);
    auto n = Node::Start(std::move(o));
    EXPECT_TRUE(n) << n.error().Message();
    EXPECT_TRUE((*n)->WaitConnected(10s));
    return std::move(*n);
  }

  // Destroyed after the test body's nodes, which therefore close against a live relay.
  derp::testing::TestRelay relay_;
};

// Several receive windows' worth each way.
constexpr std::size_t kEchoSize = 3 * kMaxStreamBuffer + 17;

// Port 7 reads kEchoSize bytes and answers them upper-cased.
TCPHook EchoOn7() {
  // An empty handler leaves the port unserved. The loop counts up to the exact size, since the
  // agent does not end its sending side; the return then closes the stream and ends the agent's
  // ReadAll.
  return [](std::uint16_t port) -> TCPHandler {
    if (port != 7) return {};
    return [](net::Conn& c) {
      std::string got;
      char buf[4096];
      while (got.size() < kEchoSize) {
        auto n = c.Read(buf);
        if (!n) return;
        got.append(buf, *n);
      }
      for (char& ch : got) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      (void)c.Write(got);
    };
  };
}

TEST_F(NodeTest, StreamToAPortAndBack) {
  auto server = StartNode(Psk(1), EchoOn7());
  auto agent = StartNode(Psk(1));
  EXPECT_EQ(server->RelayURL(), fmt::format("http://127.0.0.1:{}/derp", relay_.port()));
  EXPECT_EQ(server->OverlayAddress(), OverlayAddressOf(server->PublicKey()));
  EXPECT_TRUE(server->OverlayAddress().starts_with("100."));
  auto c = agent->Dial(server->PublicKey(), 7, 10s);
  ASSERT_TRUE(c) << c.error().Message();
  // More than one segment each way.
  ASSERT_TRUE((*c)->Write(std::string(kEchoSize, 'a')));
  EXPECT_EQ(ReadAll(**c), std::string(kEchoSize, 'A'));
  EXPECT_TRUE(server->WaitForConns(10s));
  // One handshake: both directions ran in a single tunnel session.
  EXPECT_EQ(server->Stats().tunnel.handshakes, 1u);
}

TEST_F(NodeTest, LineExchange) {
  // One request line, one answer, then the handler's end closes the stream.
  auto server = StartNode(Psk(1), [](std::uint16_t port) -> TCPHandler {
    if (port != 7) return {};
    return [](net::Conn& c) {
      std::string line;
      char ch;
      // Reads byte by byte up to the newline, because the agent keeps its side open and a wait for
      // the end would not finish.
      while (line.find('\n') == std::string::npos) {
        auto n = c.Read(std::span<char>(&ch, 1));
        if (!n) return;
        line += ch;
      }
      (void)c.Write("got " + line + std::string(2 * kMaxStreamBuffer, 'z'));
    };
  });
  auto agent = StartNode(Psk(1));
  auto c = agent->Dial(server->PublicKey(), 7, 10s);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("ping\n"));
  const std::string answer = ReadAll(**c);
  EXPECT_EQ(answer, "got ping\n" + std::string(2 * kMaxStreamBuffer, 'z'));
  EXPECT_TRUE(server->WaitForConns(10s));
}

// The SYN to port 8 fails Admit and is dropped without a reset, so the dial runs into its 2 s
// limit. Resent SYNs count as well, hence at least 1 in not_served.
TEST_F(NodeTest, PortWithoutHandlerAnswersNothing) {
  auto server = StartNode(Psk(1), EchoOn7());
  auto agent = StartNode(Psk(1));
  auto c = agent->Dial(server->PublicKey(), 8, 2s);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("timed out"), std::string::npos) << c.error().Message();
  EXPECT_GE(server->Stats().not_served, 1u);
  EXPECT_EQ(server->Stats().tunnel.handshakes, 1u) << "the tunnel itself came up";
}

// The keys differ, and the pre-shared key first enters WireGuard's handshake in the response. So
// the agent, not the server, notices and counts a bad response, while the dial merely times out.
TEST_F(NodeTest, OtherPresharedKeyIsRefused) {
  std::vector<std::string> agent_log;
  std::mutex mu;
  auto server = StartNode(Psk(1), EchoOn7());
  NodeOptions o;
  o.key = NodePrivate::Generate();
  o.psk = Psk(2);
  o.region = Region(relay_.port());
  o.logf = [&](std::string_view s) {
    std::lock_guard lock(mu);
    agent_log.emplace_back(s);
  };
  auto agent = Node::Start(std::move(o));
  ASSERT_TRUE(agent);
  ASSERT_TRUE((*agent)->WaitConnected(10s));
  auto c = (*agent)->Dial(server->PublicKey(), 7, 1s);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("timed out"), std::string::npos);
  EXPECT_EQ((*agent)->Stats().tunnel.bad_response, 1u);
  // Released before agent is destroyed, whose closing may still log through this mutex.
  std::lock_guard lock(mu);
  EXPECT_TRUE(std::any_of(agent_log.begin(), agent_log.end(), [](const std::string& l) {
    return l.find("pre-shared key mismatch?") != std::string::npos;
  }));
}

TEST_F(NodeTest, HostileDatagramsAreDroppedAndCounted) {
  auto server = StartNode(Psk(1), EchoOn7());
  auto raw = derp::Client::NewClient(NodePrivate::Generate(), relay_.URL(), nullptr, nullptr);
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->Connect());
  // Sizes 148, 92 and 64 with types 1, 2 and 3 are those of real WireGuard messages, so those
  // entries have to fail on their content, not their length.
  const std::vector<std::string> junk = {
      "", "x", std::string(31, '\x01'), std::string(148, '\x01'), std::string(92, '\x02'),
      std::string(64, '\x03'), std::string(4000, '\x04'), std::string(70000 - 100, '\xff'),
      "TS\xf0\x9f\x92\xac" + std::string(100, 'd')};
  for (const auto& j : junk) (void)(*raw)->Send(server->PublicKey(), j);
  // What a real peer sends still goes through.
  auto agent = StartNode(Psk(1));
  auto c = agent->Dial(server->PublicKey(), 7, 10s);
  ASSERT_TRUE(c) << c.error().Message();
  const wg::DeviceStats t = server->Stats().tunnel;
  // Nine entries less the empty one leaves 8, each counted under exactly one of these reasons.
  EXPECT_EQ(t.malformed + t.bad_mac1 + t.bad_cookie + t.unknown_index + t.disco, junk.size() - 1)
      << "every datagram but the empty one the relay drops itself";
}

TEST_F(NodeTest, ReadDeadlineAndWaitForConns) {
  // The handler captures these by reference, so they are declared before the server, whose
  // destructor waits for it.
  std::atomic<bool> release{false};
  std::promise<void> started;
  auto server = StartNode(Psk(1), [&](std::uint16_t) -> TCPHandler {
    return [&](net::Conn& c) {
      started.set_value();
      (void)c.SetDeadline(SystemClock().Now() + 50ms);
      char b[8];
      auto n = c.Read(b);
      EXPECT_TRUE(!n && n.error().Is(net::ErrDeadlineExceeded()));
      while (!release) std::this_thread::sleep_for(5ms);
    };
  });
  auto agent = StartNode(Psk(1));
  auto c = agent->Dial(server->PublicKey(), 9, 10s);
  ASSERT_TRUE(c);
  // The server takes the stream once the handshake's last ack is in.
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  // The handler still waits for release, so 200 ms pass without the count reaching zero.
  EXPECT_FALSE(server->WaitForConns(200ms));
  release = true;
  EXPECT_TRUE(server->WaitForConns(10s));
  // The handler's end closed the stream: the agent reads the end.
  char b[8];
  auto n = (*c)->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(net::ErrEOF()));
}

// The handler would read for ever on an idle stream; that WaitForConns succeeds shows the close
// reached it. The agent's connection object may still be called after its node closes, and reports
// errors.
TEST_F(NodeTest, CloseResetsOpenStreams) {
  auto server = StartNode(
      Psk(1), [](std::uint16_t) -> TCPHandler { return [](net::Conn& c) { (void)ReadAll(c); }; });
  auto agent = StartNode(Psk(1));
  auto c = agent->Dial(server->PublicKey(), 7, 10s);
  ASSERT_TRUE(c);
  server->Close();
  EXPECT_TRUE(server->WaitForConns(10s));
  agent->Close();
  char b[8];
  EXPECT_FALSE((*c)->Read(b));
  EXPECT_FALSE((*c)->Write("x"));
}

TEST(ConnectionAddress, RoundTripAndZeroPresharedKey) {
  const NodePrivate k = NodePrivate::Generate();
  RelayRegion r{900, "pd", "protocol-diagnostics", {}};
  r.Nodes.push_back({"relay", 900, "relay.invalid", "", -1, 443, false});
  const std::string with = ConnectionAddress(k.Public(), DiscoPublicFor(k), Psk(7), r);
  const std::string without = ConnectionAddress(k.Public(), DiscoPublicFor(k), PresharedKey(), r);
  // A default PresharedKey is left out of the text instead of being written as a field.
  EXPECT_EQ(without, "ovl2;" + k.Public().String() + ";" + DiscoPublicFor(k).String() +
                         ";ip=" + OverlayAddressOf(k.Public()) + ";derp=900,relay.invalid,443,secure");
  EXPECT_NE(with.find(";psk:0707"), std::string::npos);
  auto back = ParseConnectionAddress(with);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->node, k.Public());
  EXPECT_EQ(back->disco, DiscoPublicFor(k));
  EXPECT_EQ(back->psk.bytes(), Psk(7).bytes());
  EXPECT_EQ(back->region.Nodes.at(0).HostName, "relay.invalid");
  EXPECT_EQ(back->ip, OverlayAddressOf(k.Public()));
  EXPECT_TRUE(ParseConnectionAddress(without)->psk.IsZero());
  std::string other_ip = without;
  // Skips the four characters of ;ip= and turns the leading 100 into 101, so the address no longer
  // fits the node key.
  other_ip.replace(other_ip.find(";ip=") + 4, 3, "101");
  for (const std::string& bad : {std::string(""), std::string("ovl2"), std::string("ovl1;a;b;c;d"),
                                 std::string("ovl2;nodekey:00;discokey:00;ip=1.2.3.4;derp=1,h,1,secure"),
                                 other_ip})
    EXPECT_FALSE(ParseConnectionAddress(bad)) << bad;
  // The discovery key depends on the node key alone.
  EXPECT_EQ(DiscoPublicFor(k), DiscoPublicFor(*NodePrivate::Parse(k.String())));
  EXPECT_NE(DiscoPublicFor(k), DiscoPublicFor(NodePrivate::Generate()));
}

TEST(Keys, PresharedKeyText) {
  // Hex digits may be upper case and come out lower case, but the prefix has to match exactly.
  auto k = PresharedKey::Parse("psk:" + std::string(64, 'A'));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->String(), "psk:" + std::string(64, 'a'));
  for (const std::string& bad :
       {std::string(64, 'a'), "psk:" + std::string(63, 'a'), "PSK:" + std::string(64, 'a')})
    EXPECT_FALSE(PresharedKey::Parse(bad)) << bad;
}

TEST(Knobs, OmitLocalAddressesEmptiesEndpoints) {
  SetKnob(kKnobOmitLocalAddrs, "true");
  EXPECT_TRUE(Node::Endpoints().empty());
  EXPECT_STREQ(std::getenv(std::string(kKnobOmitLocalAddrs).c_str()), "true");
  // The setting is process-wide and would carry over into later tests.
  SetKnob(kKnobOmitLocalAddrs, "false");
  EXPECT_FALSE(KnobBool(kKnobOmitLocalAddrs));
}

using testsupport::ThreadExitMark;

TEST_F(NodeTest, DestroyingTheNodeWaitsForItsHandlerThreads) {
  std::atomic<bool> saw_close{false};
  std::atomic<bool> exited{false};
  std::promise<void> started;
  auto server = StartNode(Psk(1), [&](std::uint16_t) -> TCPHandler {
    return [&](net::Conn& c) {
      started.set_value();
      // Thread-local, so it is destroyed when the handler's thread exits, which is after the
      // node's count of handlers has fallen. exited therefore proves a join, which waiting for the
      // count would not.
      thread_local ThreadExitMark mark;
      mark.exited = &exited;
      (void)ReadAll(c);
      saw_close = true;
    };
  });
  auto agent = StartNode(Psk(1));
  auto c = agent->Dial(server->PublicKey(), 7, 10s);
  ASSERT_TRUE(c);
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  server.reset();
  EXPECT_TRUE(saw_close.load()) << "the handler's stream ends when the node goes away";
  EXPECT_TRUE(exited.load()) << "the handler's thread has exited";
}

}  // namespace
}  // namespace brenvix::overlay
