// Two devices on a fake clock, wired by hand: sessions, refusals, load and
// the timers, seen through what each device sends and delivers.
#include "platform/overlay/device.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/overlay/testing/forged_initiation.h"

namespace brenvix::overlay::wg {
namespace {

Key Fill(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

Endpoint EndpointOf(const Key& k) { return Endpoint(k); }

// An IPv4 packet of `size` bytes in all.
std::string Packet(std::uint32_t src, std::uint32_t dst, std::size_t size = 40) {
  std::string p(size, 'x');
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<char>(size >> 8);
  p[3] = static_cast<char>(size);
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<char>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<char>(dst >> (24 - 8 * i));
  }
  return p;
}

struct Side {
  Side(FakeClock& clock, Key psk, std::size_t max_peers = 16) : priv(GeneratePrivate()) {
    DeviceOptions o;
    o.private_key = priv;
    o.psk = psk;
    o.own_ipv4 = OverlayIPv4(PublicOf(priv));
    o.max_peers = max_peers;
    o.logf = [this](std::string_view s) { logs.emplace_back(s); };
    dev = std::make_unique<Device>(std::move(o), clock);
  }
  Key pub() const { return PublicOf(priv); }
  std::uint32_t ip() const { return OverlayIPv4(pub()); }
  bool Logged(std::string_view part) const {
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  Key priv;
  std::vector<std::string> logs;
  std::unique_ptr<Device> dev;
  std::vector<std::string> delivered;
};

class DeviceTest : public ::testing::Test {
 protected:
  // Carries datagrams between the sides until none is left; `tap` sees
  // each one and may drop it.
  void Pump(Effects e, Side* from,
            const std::function<bool(Side& to, const std::string&)>& tap = {}) {
    std::vector<std::pair<Side*, Effects>> work{{from, std::move(e)}};
    while (!work.empty()) {
      auto [src, eff] = std::move(work.back());
      work.pop_back();
      for (auto& d : eff.deliver) src->delivered.push_back(d);
      for (auto& [to, msg] : eff.send) {
        Side* dst = nullptr;
        for (Side* s : sides_)
          if (EndpointOf(s->pub()) == to) dst = s;
        sent_.push_back(msg);
        if (!dst || (tap && !tap(*dst, msg))) continue;
        Effects next;
        dst->dev->Receive(EndpointOf(src->pub()), msg, next);
        work.emplace_back(dst, std::move(next));
      }
    }
  }
  void Send(Side& from, const Side& to, std::string packet = {}) {
    if (packet.empty()) packet = Packet(from.ip(), to.ip());
    Effects e;
    from.dev->Send(std::move(packet), e);
    Pump(std::move(e), &from);
  }
  void Tick(Side& s) {
    Effects e;
    s.dev->Tick(e);
    Pump(std::move(e), &s);
  }
  // `a` knows `b` and starts the session.
  void Connect(Side& a, Side& b) {
    sides_ = {&a, &b};
    a.dev->AddPeer(b.pub(), EndpointOf(b.pub()), b.ip());
  }
  std::size_t SentOfSize(std::size_t n) const {
    return std::count_if(sent_.begin(), sent_.end(), [n](const auto& m) { return m.size() == n; });
  }

  FakeClock clock_;
  std::vector<Side*> sides_;
  std::vector<std::string> sent_;
};

TEST_F(DeviceTest, SessionCarriesPacketsBothWays) {
  Side a(clock_, Fill(9)), b(clock_, Fill(9));
  Connect(a, b);
  Send(a, b, Packet(a.ip(), b.ip(), 41));
  // Initiation, response, then the staged packet padded to 48.
  EXPECT_EQ(SentOfSize(kInitiationSize), 1u);
  EXPECT_EQ(SentOfSize(kResponseSize), 1u);
  EXPECT_EQ(SentOfSize(kMinTransportSize + 48), 1u);
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], Packet(a.ip(), b.ip(), 41)) << "the padding is trimmed";
  EXPECT_TRUE(b.dev->HasSession(a.pub()));
  EXPECT_TRUE(b.Logged("confirmed"));
  // The responder answers on the confirmed session, without a handshake.
  Send(b, a);
  EXPECT_EQ(a.delivered.size(), 1u);
  EXPECT_EQ(SentOfSize(kInitiationSize), 1u);
  EXPECT_EQ(a.dev->stats().handshakes, 1u);
  EXPECT_EQ(b.dev->stats().rx_packets, 1u);
}

TEST_F(DeviceTest, WrongPresharedKeyIsRefused) {
  Side a(clock_, Fill(1)), b(clock_, Fill(2));
  Connect(a, b);
  Send(a, b);
  EXPECT_EQ(a.dev->stats().bad_response, 1u);
  EXPECT_TRUE(a.Logged("does not authenticate: pre-shared key mismatch?"));
  EXPECT_FALSE(a.dev->HasSession(b.pub()));
  EXPECT_TRUE(b.delivered.empty());
  // The initiator tries again; the responder sees its last answer unused.
  clock_.Advance(kRekeyTimeout + 400ms);
  Tick(a);
  EXPECT_EQ(SentOfSize(kInitiationSize), 2u);
  EXPECT_EQ(b.dev->stats().unconfirmed, 1u);
  EXPECT_TRUE(b.Logged("not confirmed by the peer"));
  EXPECT_FALSE(b.dev->HasSession(a.pub()));
}

TEST_F(DeviceTest, ReplaysAreDropped) {
  Side a(clock_, Fill(3)), b(clock_, Fill(3));
  Connect(a, b);
  std::string initiation, data;
  Send(a, b);
  for (const auto& m : sent_) {
    if (m.size() == kInitiationSize) initiation = m;
    if (m.size() > kMinTransportSize) data = m;
  }
  ASSERT_FALSE(data.empty());
  Effects e;
  b.dev->Receive(EndpointOf(a.pub()), data, e);
  EXPECT_TRUE(e.deliver.empty() && e.send.empty());
  EXPECT_EQ(b.dev->stats().replayed, 1u);
  EXPECT_TRUE(b.Logged("replayed packet from " + derp::NodePublic(a.pub()).String()));
  b.dev->Receive(EndpointOf(a.pub()), initiation, e);
  EXPECT_TRUE(e.send.empty()) << "a replayed initiation gets no response";
  EXPECT_EQ(b.dev->stats().replayed_handshake, 1u);
  EXPECT_EQ(b.delivered.size(), 1u);
  EXPECT_TRUE(b.dev->HasSession(a.pub())) << "the live session survives the replays";
}

TEST_F(DeviceTest, InitiationsTooCloseTogetherAreRefused) {
  Side b(clock_, Fill(4));
  // Three instances of one initiator, each starting afresh.
  const Key priv = GeneratePrivate();
  auto initiation = [&] {
    DeviceOptions o;
    o.private_key = priv;
    o.psk = Fill(4);
    Device a(std::move(o), clock_);
    a.AddPeer(b.pub(), EndpointOf(b.pub()), b.ip());
    Effects e;
    a.Send(Packet(OverlayIPv4(PublicOf(priv)), b.ip()), e);
    Effects r;
    b.dev->Receive(EndpointOf(PublicOf(priv)), e.send.at(0).second, r);
    return r.send.size();
  };
  EXPECT_EQ(initiation(), 1u);
  clock_.Advance(17ms);  // a newer timestamp, but within the flood interval
  EXPECT_EQ(initiation(), 0u);
  clock_.Advance(17ms);
  EXPECT_EQ(initiation(), 1u);
  EXPECT_EQ(b.dev->stats().replayed_handshake, 1u);
}

TEST_F(DeviceTest, MalformedDatagramsAreDroppedAndCounted) {
  Side a(clock_, Fill(5)), b(clock_, Fill(5));
  Connect(a, b);
  Effects e;
  a.dev->Send(Packet(a.ip(), b.ip()), e);
  const std::string init = e.send.at(0).second;
  auto with = [](std::string m, std::size_t at, char c) {
    m[at] = c;
    return m;
  };
  struct Case {
    const char* name;
    std::string msg;
    std::uint64_t DeviceStats::*counter;
  };
  const std::vector<Case> cases = {
      {"short", std::string(31, '\x04'), &DeviceStats::malformed},
      {"unknown type", with(std::string(64, '\0'), 0, 5), &DeviceStats::malformed},
      {"reserved byte set", with(init, 1, 1), &DeviceStats::malformed},
      {"initiation one byte short", init.substr(0, 147), &DeviceStats::malformed},
      {"wrong mac1", with(init, 120, static_cast<char>(init[120] ^ 1)), &DeviceStats::bad_mac1},
      {"cookie reply for no one", with(std::string(64, '\0'), 0, 3), &DeviceStats::bad_cookie},
      {"data for no session", with(std::string(48, '\0'), 0, 4), &DeviceStats::unknown_index},
      {"response to no initiation", with(std::string(92, '\0'), 0, 2), &DeviceStats::bad_mac1},
      {"path discovery", "TS\xf0\x9f\x92\xac" + std::string(80, 'd'), &DeviceStats::disco},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = b.dev->stats().*c.counter;
    Effects out;
    b.dev->Receive(EndpointOf(a.pub()), c.msg, out);
    EXPECT_EQ(b.dev->stats().*c.counter, before + 1);
    EXPECT_TRUE(out.send.empty() && out.deliver.empty());
  }
  EXPECT_EQ(b.dev->PeerCount(), 0u);
}

TEST_F(DeviceTest, InnerPacketsMustComeFromThePeersOwnAddress) {
  Side a(clock_, Fill(6)), b(clock_, Fill(6)), c(clock_, Fill(6));
  Connect(a, b);
  Send(a, b);  // a's address is now a's
  sides_ = {&a, &b, &c};
  c.dev->AddPeer(b.pub(), EndpointOf(b.pub()), b.ip());
  Send(c, b, Packet(a.ip(), b.ip()));  // c claims a's address
  Send(a, b, Packet(b.ip(), b.ip()));  // b's own address as source
  Send(a, b, Packet(0x7f000001, b.ip()));
  a.dev->AddPeer(b.pub(), EndpointOf(b.pub()), b.ip() + 1);
  Send(a, b, Packet(a.ip(), b.ip() + 1));  // not to this node
  EXPECT_EQ(b.dev->stats().wrong_source, 4u);
  std::string longer = Packet(a.ip(), b.ip(), 40);
  longer[3] = 60;  // claims more than it holds
  Send(a, b, longer);
  EXPECT_EQ(b.dev->stats().malformed, 1u);
  EXPECT_EQ(b.delivered.size(), 1u);
  // c's own address works.
  Send(c, b, Packet(c.ip(), b.ip()));
  EXPECT_EQ(b.delivered.size(), 2u);
}

TEST_F(DeviceTest, UnderLoadCookiesThenRateLimit) {
  Side a(clock_, Fill(7)), b(clock_, Fill(7));
  Connect(a, b);
  b.dev->SetHandshakeBacklog(500);
  Send(a, b);
  EXPECT_EQ(SentOfSize(kCookieReplySize), 1u);
  EXPECT_EQ(SentOfSize(kResponseSize), 0u);
  EXPECT_EQ(b.dev->stats().cookie_replies, 1u);
  // The retransmission carries mac2 from the cookie and is taken.
  clock_.Advance(kRekeyTimeout + 400ms);
  b.dev->SetHandshakeBacklog(500);
  std::string with_mac2;
  Tick(a);
  for (const auto& m : sent_)
    if (m.size() == kInitiationSize) with_mac2 = m;
  EXPECT_EQ(SentOfSize(kResponseSize), 1u);
  EXPECT_EQ(b.delivered.size(), 1u);
  // Repeats of it within the burst are refused as replays, beyond it by
  // the rate limit, before any key exchange.
  for (int i = 0; i < 6; ++i) {
    Effects e;
    b.dev->Receive(EndpointOf(a.pub()), with_mac2, e);
  }
  EXPECT_EQ(b.dev->stats().replayed_handshake, 4u);
  EXPECT_EQ(b.dev->stats().rate_limited, 2u);
  // Once the backlog is gone and a second has passed, no cookies.
  b.dev->SetHandshakeBacklog(0);
  EXPECT_TRUE(b.dev->UnderLoad());
  clock_.Advance(kUnderLoadHold);
  EXPECT_FALSE(b.dev->UnderLoad());
}

// A handshake initiation to `to` that carries a valid mac1 but decrypts to
// nothing: what anyone who knows the node's public key can send.
// Past the handshake rate (from every source together) a handshake is
// answered with a cookie before any key exchange; one that then carries
// the cookie's mac2 is taken. Under the rate none is asked for one.
TEST_F(DeviceTest, PastTheHandshakeRateACookieComesBeforeAnyKeyExchange) {
  Side a(clock_, Fill(13)), b(clock_, Fill(13));
  Connect(a, b);
  const auto burst = static_cast<std::uint64_t>(DeviceOptions{}.under_load_rate);
  auto forge = [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      Effects e;
      b.dev->Receive(EndpointOf(Fill(0x77)), testing::ForgedInitiation(b.pub(), clock_.Now()), e);
    }
  };
  // A burst of the rate is worked through: each costs a key exchange
  // before it fails to decrypt.
  forge(burst);
  EXPECT_EQ(b.dev->stats().bad_handshake, burst);
  EXPECT_EQ(b.dev->stats().cookie_replies, 0u);
  EXPECT_FALSE(b.dev->UnderLoad());
  // Beyond it none is: each gets a cookie reply instead.
  forge(100);
  EXPECT_EQ(b.dev->stats().bad_handshake, burst);
  EXPECT_EQ(b.dev->stats().cookie_replies, 100u);
  EXPECT_TRUE(b.dev->UnderLoad());

  // A real peer meanwhile gets a cookie, and its retransmission, which
  // carries it, makes the session.
  Send(a, b);
  EXPECT_EQ(SentOfSize(kResponseSize), 0u);
  EXPECT_EQ(b.dev->stats().cookie_replies, 101u);
  clock_.Advance(kRekeyTimeout + 400ms);
  forge(100);  // the flood goes on
  ASSERT_TRUE(b.dev->UnderLoad());
  Tick(a);
  EXPECT_EQ(SentOfSize(kResponseSize), 1u);
  EXPECT_EQ(b.delivered.size(), 1u);

  // A second after the flood the device is no longer under load, and a
  // steady rate under the limit never puts it there.
  clock_.Advance(kUnderLoadHold);
  EXPECT_FALSE(b.dev->UnderLoad());
  const std::uint64_t cookies = b.dev->stats().cookie_replies;
  for (int i = 0; i < 100; ++i) {
    clock_.Advance(std::chrono::milliseconds(1000 / (burst / 2)));
    forge(1);
  }
  EXPECT_EQ(b.dev->stats().cookie_replies, cookies);
  EXPECT_FALSE(b.dev->UnderLoad());
}

TEST_F(DeviceTest, RetransmitsThenGivesUp) {
  Side a(clock_, Fill(8)), b(clock_, Fill(8));
  Connect(a, b);
  sides_ = {&a};  // b never hears
  Send(a, b);
  for (int i = 0; i < 200; ++i) {
    clock_.Advance(1s);
    Tick(a);
  }
  EXPECT_EQ(SentOfSize(kInitiationSize), 20u);
  EXPECT_EQ(a.dev->stats().staged_dropped, 1u);
  EXPECT_TRUE(a.Logged("gave up after 20 attempts"));
}

TEST_F(DeviceTest, KeepaliveRekeyAndExpiry) {
  Side a(clock_, Fill(10)), b(clock_, Fill(10));
  Connect(a, b);
  Send(a, b);
  const std::size_t sent = sent_.size();
  // The receiver of data answers a keepalive after ten silent seconds.
  clock_.Advance(kKeepaliveTimeout - 1ms);
  Tick(b);
  EXPECT_EQ(sent_.size(), sent);
  clock_.Advance(1ms);
  Tick(b);
  ASSERT_EQ(sent_.size(), sent + 1);
  EXPECT_EQ(sent_.back().size(), kMinTransportSize);
  EXPECT_EQ(a.dev->stats().rx_packets, 0u) << "a keepalive delivers nothing";

  // The initiator's session is renewed when it sends after two minutes.
  clock_.Advance(kRekeyAfterTime);
  Send(a, b);
  EXPECT_EQ(SentOfSize(kInitiationSize), 2u);
  EXPECT_EQ(a.dev->stats().handshakes, 2u);
  EXPECT_EQ(b.delivered.size(), 2u);

  // Past the reject time nothing is taken on an old session, and 540 s
  // after the last session the responder forgets the peer.
  clock_.Advance(3 * kRejectAfterTime);
  Tick(a);
  Tick(b);
  EXPECT_FALSE(a.dev->HasSession(b.pub()));
  EXPECT_EQ(b.dev->PeerCount(), 0u);
  EXPECT_EQ(a.dev->PeerCount(), 1u) << "a peer added by hand stays";
}

TEST_F(DeviceTest, SilentPeerStartsANewHandshake) {
  Side a(clock_, Fill(11)), b(clock_, Fill(11));
  Connect(a, b);
  Send(a, b);
  Send(b, a);
  sides_ = {&a};  // b falls silent
  clock_.Advance(kRekeyTimeout + 1s);
  Send(a, b);
  clock_.Advance(kKeepaliveTimeout + kRekeyTimeout - 1ms);
  Tick(a);
  EXPECT_EQ(SentOfSize(kInitiationSize), 1u);
  clock_.Advance(334ms);
  Tick(a);
  EXPECT_EQ(SentOfSize(kInitiationSize), 2u);
}

TEST_F(DeviceTest, PeerTableIsBounded) {
  Side b(clock_, Fill(12), /*max_peers=*/2);
  std::vector<std::unique_ptr<Side>> others;
  auto call = [&](bool confirm) {
    others.push_back(std::make_unique<Side>(clock_, Fill(12)));
    Side& a = *others.back();
    Connect(a, b);
    if (!confirm) sides_ = {&b};  // b's response is lost
    Send(a, b);
    clock_.Advance(1s);
  };
  call(false);
  call(false);
  call(false);  // pushes out the oldest unconfirmed one
  EXPECT_EQ(b.dev->PeerCount(), 2u);
  EXPECT_EQ(b.dev->stats().peers_full, 0u);
  call(true);
  call(true);
  EXPECT_EQ(b.dev->PeerCount(), 2u);
  call(true);  // both held peers are confirmed: refused
  EXPECT_EQ(b.dev->stats().peers_full, 1u);
  EXPECT_TRUE(b.Logged("peer table full"));
  EXPECT_FALSE(b.dev->HasSession(others.back()->pub()));
}

}  // namespace
}  // namespace brenvix::overlay::wg
