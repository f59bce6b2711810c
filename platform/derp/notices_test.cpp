// What a node written from the wire format hears from the relay besides
// packets: keep-alives, PeerGone with its reason, and the presence list a
// watching mesh peer is given, in the order things happened.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/derp/http_handlers.h"
#include "platform/derp/server.h"
#include "platform/derp/testing/test_relay.h"
#include "platform/derp/testing/wire_client.h"

namespace brenvix::derp {
namespace {

using namespace std::chrono_literals;
using testing::TestRelay;
using testing::WireClient;
using Frame = WireClient::Frame;

// ParseMeshKey wants 64 hex digits, and 'a' is one.
const std::string kMeshKey(64, 'a');
const std::string kMeshJSON =
    R"({"meshKey":")" + kMeshKey + R"(","version":2,"CanAckPings":true})";
constexpr std::uint8_t kPeerPresent = 0x09, kWatchConns = 0x10;

bool Connect(WireClient& c, const TestRelay& relay, WireClient::Options o = {}) {
  const bool ok = c.Connect(relay.port(), o, 10s);
  EXPECT_TRUE(ok) << c.error();
  return ok;
}

// Everything the relay had queued for `c` before this call: two pings in
// turn, since a pong may overtake notices queued just before its ping.
std::vector<Frame> Sync(WireClient& c) {
  std::vector<Frame> seen;
  // The two payloads differ so that a late first pong cannot pass for the second.
  for (const char* data : {"sync0001", "sync0002"}) {
    EXPECT_TRUE(c.Send(WireClient::kPing, data));
    for (;;) {
      auto f = c.Next(10s);
      if (!f) {
        // A timeout or a closed connection fails the test but still returns the frames seen so
        // far.
        ADD_FAILURE() << "no pong: " << c.error();
        return seen;
      }
      if (f->type == WireClient::kPong && f->payload == data) break;
      seen.push_back(std::move(*f));
    }
  }
  return seen;
}

std::vector<Frame> OfType(const std::vector<Frame>& frames, std::uint8_t type) {
  std::vector<Frame> out;
  for (const auto& f : frames) {
    if (f.type == type) out.push_back(f);
  }
  return out;
}

// The prefix is 6 bytes, two letters and one four-byte character, so the whole packet is 62 bytes.
std::string Disco() { return std::string("TS\xF0\x9F\x92\xAC") + std::string(56, 'd'); }

// Keys are 32 raw bytes on the wire; one repeated byte makes a key that no client here holds and
// that is easy to recognise in a notice.
std::string UnknownKey(char c) { return std::string(32, c); }

TEST(Notices, IdleClientsGetKeepAlives) {
  TestRelay relay;
  relay.server().SetKeepAlive(200ms, 50ms);
  WireClient c;
  ASSERT_TRUE(Connect(c, relay));
  for (int i = 0; i < 2; ++i) {
    auto f = c.Next(5s);
    ASSERT_TRUE(f) << c.error();
    EXPECT_EQ(f->type, WireClient::kKeepAlive);
    EXPECT_EQ(f->payload, "");
  }
  EXPECT_FALSE(c.closed());
}

TEST(Notices, SendersHearThatAPeerLeft) {
  TestRelay relay;
  WireClient a, b, bystander;
  ASSERT_TRUE(Connect(a, relay) && Connect(b, relay) && Connect(bystander, relay));
  ASSERT_TRUE(a.SendPacket(b.PublicKey(), "hello"));
  auto got = b.Next(5s);
  ASSERT_TRUE(got) << b.error();
  EXPECT_EQ(got->type, WireClient::kRecvPacket);
  // The relay puts the sender's key in front of the data.
  EXPECT_EQ(got->payload, std::string(a.PublicKey()) + "hello");

  a.Close();
  auto gone = b.Next(5s);
  ASSERT_TRUE(gone) << b.error();
  EXPECT_EQ(gone->type, WireClient::kPeerGone);
  // Appending a char keeps the zero reason byte; a "\x00" literal would append nothing.
  EXPECT_EQ(gone->payload, std::string(a.PublicKey()) + '\x00');
  // Only those a had sent to are told.
  EXPECT_TRUE(OfType(Sync(bystander), WireClient::kPeerGone).empty());
}

TEST(Notices, UnknownDestinationsOfDiscoPacketsAreNotHere) {
  TestRelay relay;
  FakeClock clock;
  // The fake clock stands still until advanced, so the five packets below count as sent at the
  // same instant.
  relay.server().SetClock(clock);
  WireClient c;
  ASSERT_TRUE(Connect(c, relay));
  // Other packets to unknown keys vanish silently.
  ASSERT_TRUE(c.SendPacket(UnknownKey('x'), std::string(100, 'w')));
  // At 61 bytes this is one short of the full packet, and the relay treats it like any other data.
  ASSERT_TRUE(c.SendPacket(UnknownKey('y'), Disco().substr(0, 61)));
  EXPECT_TRUE(Sync(c).empty());

  // One a second, three at once.
  for (char k : std::string("abcde")) ASSERT_TRUE(c.SendPacket(UnknownKey(k), Disco()));
  auto gone = OfType(Sync(c), WireClient::kPeerGone);
  // The first three, a to c, are answered and d and e are dropped without a notice.
  ASSERT_EQ(gone.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gone[i].payload, UnknownKey(static_cast<char>('a' + i)) + '\x01');
  }
  // One second earns back a single notice: f gets it, and g gets none.
  clock.Advance(1s);
  for (char k : std::string("fg")) ASSERT_TRUE(c.SendPacket(UnknownKey(k), Disco()));
  gone = OfType(Sync(c), WireClient::kPeerGone);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].payload, UnknownKey('f') + '\x01');
}

// A watcher's view of each key after applying its notices in order.
void Apply(std::map<std::string, bool>& view, const std::vector<Frame>& frames) {
  // Later notices overwrite earlier ones for the same key, so the result depends on the order of
  // arrival. Other frame types are ignored.
  for (const auto& f : frames) {
    if (f.type == kPeerPresent) view[f.payload.substr(0, 32)] = true;
    if (f.type == WireClient::kPeerGone) view[f.payload.substr(0, 32)] = false;
  }
}

TEST(Notices, WatcherGetsTheListThenChangesWithAddressesAndFlags) {
  TestRelay relay;
  ASSERT_TRUE(relay.server().SetMeshKey(kMeshKey));
  WireClient early, prober, watcher;
  ASSERT_TRUE(Connect(early, relay));
  ASSERT_TRUE(Connect(prober, relay,
                      {.json = R"({"version":2,"CanAckPings":true,"IsProber":true})",
                       .extra_headers = "Ideal-Node: derp1a\r\n"}));
  ASSERT_TRUE(Connect(watcher, relay, {.json = kMeshJSON}));
  ASSERT_TRUE(watcher.Send(kWatchConns, ""));
  auto flood = OfType(Sync(watcher), kPeerPresent);
  // Three clients are connected but two are listed: the watcher is not told about itself.
  ASSERT_EQ(flood.size(), 2u);
  // Indexed by key because the order of the list is not part of the contract tested here.
  std::map<std::string, std::string> by_key;
  for (const auto& f : flood) by_key[f.payload.substr(0, 32)] = f.payload;
  // The explicit length is needed, since the text starts with a zero byte and would otherwise be
  // taken as empty.
  const std::string v4_mapped_loopback("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01", 16);
  for (const auto& [key, flags] :
       {std::pair{std::string(early.PublicKey()), '\x01'},
        std::pair{std::string(prober.PublicKey()), '\x0c'}}) {
    const std::string& p = by_key[key];
    // 32 bytes of key, 16 of address, 2 of port and 1 of flags.
    ASSERT_EQ(p.size(), 51u);
    EXPECT_EQ(p.substr(32, 16), v4_mapped_loopback);
    EXPECT_NE(p.substr(48, 2), std::string(2, '\0')) << "the client's port";
    // The ordinary client has 0x01. The one that declares itself a prober and sends Ideal-Node has
    // 0x0c, which is 0x04 and 0x08 together, without 0x01.
    EXPECT_EQ(p[50], flags);
  }

  WireClient late;
  ASSERT_TRUE(Connect(late, relay));
  late.Close();
  std::map<std::string, bool> view;
  Apply(view, Sync(watcher));
  // Comparing the whole map also proves that the first two clients are not announced again.
  EXPECT_EQ(view, (std::map<std::string, bool>{{std::string(late.PublicKey()), false}}));
}

// A node that reconnects while its previous connection is still ending:
// whichever the relay handles first, the watcher ends with the node
// present, never with a stale PeerGone behind the new PeerPresent.
TEST(Notices, ReconnectsReachTheWatcherInOrder) {
  TestRelay relay;
  ASSERT_TRUE(relay.server().SetMeshKey(kMeshKey));
  WireClient watcher;
  ASSERT_TRUE(Connect(watcher, relay, {.json = kMeshJSON}));
  ASSERT_TRUE(watcher.Send(kWatchConns, ""));
  (void)Sync(watcher);

  auto node = std::make_unique<WireClient>();
  ASSERT_TRUE(Connect(*node, relay));
  const std::string key(node->PublicKey());
  // Kept across the rounds, so a stale notice arriving late would still show up in the next
  // round's check.
  std::map<std::string, bool> view;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto next = std::make_unique<WireClient>(*node);
    // Closing and connecting back to back, without waiting for the relay to notice, is what lets
    // the two connections overlap.
    node->Close();
    ASSERT_TRUE(Connect(*next, relay));
    node = std::move(next);
    Apply(view, Sync(watcher));
    EXPECT_TRUE(view[key]);
  }
  node->Close();
  ASSERT_TRUE(watcher.Send(WireClient::kPing, "lastping"));
  // Sync would not do here, because the relay may notice the close after answering its pings. The
  // loop instead reads until PeerGone arrives, and the pong passes through Apply without effect.
  for (;;) {
    auto f = watcher.Next(10s);
    ASSERT_TRUE(f) << watcher.error();
    Apply(view, {*f});
    if (!view[key]) break;
  }
  EXPECT_FALSE(view[key]);
}

TEST(Notices, OrdinaryClientsMayNotWatch) {
  TestRelay relay;
  ASSERT_TRUE(relay.server().SetMeshKey(kMeshKey));
  WireClient c;
  // The key is well formed but not the relay's. The connection itself succeeds, and the request to
  // watch is what ends it.
  ASSERT_TRUE(Connect(c, relay, {.json = R"({"meshKey":")" + std::string(64, 'b') +
                                         R"(","version":2})"}));
  ASSERT_TRUE(c.Send(kWatchConns, ""));
  EXPECT_FALSE(c.Next(5s));
  // Next also returns nothing on a timeout, so this check tells a closed connection from a silent
  // one.
  EXPECT_TRUE(c.closed());
}

}  // namespace
}  // namespace brenvix::derp
