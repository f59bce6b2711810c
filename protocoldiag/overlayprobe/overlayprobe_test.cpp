// The probe node: its settings and key texts, and beacons that agents send
// through a relay to its port 7, verified and logged.
#include "protocoldiag/overlayprobe/overlayprobe.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/derp/testing/test_relay.h"
#include "platform/overlay/knobs.h"
#include "protocoldiag/overlayprobe/setup.h"
#include "protocoldiag/testing/beacon_maker.h"
#include "protocoldiag/testing/relay_service.h"
#include "token-issuer/derp/server.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace brenvix::protocoldiag::overlayprobe {
namespace {

using namespace std::chrono_literals;
namespace st = servertools::testing;

// Sixty-two zeros and 2a make 64 hex digits, or 32 bytes of which only the last is non-zero. That
// is enough for StartServer, which refuses an all-zero key.
const std::string kNodeKey = "privkey:" + std::string(62, '0') + "2a";
const std::string kPsk = "psk:" + std::string(64, '5');

TEST(OverlayProbe, DERPURLs) {
  struct Case {
    std::string url;
    std::string scheme, host;
    int port;
    std::string error;  // empty: accepted
  };
  // The port defaults by scheme, 443 for https and 80 for http, and userinfo, path and query do
  // not reach the result. The port is not range checked here, so 99999 is accepted and only a
  // number too large for the integer fails. Without a // the text before the colon is read as the
  // scheme: Relay.example:443 is refused for the scheme relay.example, while 1relay:443 cannot be
  // parsed at all, as a scheme must not start with a digit.
  const std::vector<Case> cases = {
      {"https://relay.example", "https", "relay.example", 443, ""},
      {"HTTPS://relay.example/x?y", "https", "relay.example", 443, ""},
      {"http://relay.example", "http", "relay.example", 80, ""},
      {"http://u:pw@[::1]:8080/derp", "http", "::1", 8080, ""},
      {"https://relay.example:99999", "https", "relay.example", 99999, ""},
      {"ftp://relay.example", "", "", 0, R"(derp url scheme "ftp", want http or https)"},
      {"relay.example", "", "", 0, R"(derp url scheme "", want http or https)"},
      {"//relay.example", "", "", 0, R"(derp url scheme "", want http or https)"},
      {"Relay.example:443", "", "", 0, R"(derp url scheme "relay.example", want http or https)"},
      {":443", "", "", 0, "parse "},
      {"1relay:443", "", "", 0, "parse "},
      {"https:relay.example", "", "", 0, "parse "},
      {"https://relay.example:99999999999999999999", "", "", 0, "derp url port: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseDERPURL(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(u);
      // Matched by prefix, so a row such as "parse " need not spell out the detail that follows.
      EXPECT_TRUE(u.error().Message().starts_with(c.error)) << u.error().Message();
      continue;
    }
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
  // Parse errors quote the URL without its userinfo.
  auto bad = ParseDERPURL("https://user:secret@[::1/derp");
  // The bracket of the IPv6 host is never closed, which is what makes this URL fail to parse.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos) << bad.error().Message();
}

// Both parsers accept white space around the text, line ends included. They differ on zero: a zero
// node key parses and is stopped later, while a zero pre-shared key is refused at once.
TEST(OverlayProbe, KeyTexts) {
  for (const std::string& text : {kNodeKey, "  " + kNodeKey + "\n"})
    EXPECT_TRUE(ParseNodeKey(text));
  EXPECT_TRUE(ParseNodeKey("privkey:" + std::string(64, '0')));  // zero: refused by StartServer
  // The length is right and the prefix wrong: 64 digits under nodekey: do not pass for a private
  // key.
  auto bad = ParseNodeKey("nodekey:" + std::string(64, '1'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("overlayprobe: node key: "))
      << bad.error().Message();

  EXPECT_TRUE(ParsePresharedKey(" " + kPsk + "\r\n"));
  auto zero = ParsePresharedKey("psk:" + std::string(64, '0'));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "overlayprobe: pre-shared key is zero");
  auto odd = ParsePresharedKey("psk:123");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().Message().starts_with("overlayprobe: pre-shared key: "));
}

TEST(OverlayProbe, StartRefusesBadSettings) {
  auto keys = BeaconKeys::NewBeaconKeys({{"k1", testing::Key32()}});
  auto diag = protocoldiag::Server::NewServer(std::make_shared<BeaconKeys>(*keys), nullptr);
  const logging::Logger l = logging::GetLogger();
  const NodePrivate key = *ParseNodeKey(kNodeKey);
  const PresharedKey psk = *ParsePresharedKey(kPsk);
  struct Case {
    std::string url;
    NodePrivate key;
    PresharedKey psk;
    std::string want;
  };
  // The URL rows carry good keys and the key rows a good URL, so each error has one cause.
  // Default-constructed keys serve as the zero ones. Port 99999 passes ParseDERPURL and is refused
  // only when the node is started, hence the "start: " prefix.
  const std::vector<Case> cases = {
      {"gopher://relay", key, psk, R"(overlayprobe: derp url scheme "gopher", want http or https)"},
      {"relay", key, psk, R"(overlayprobe: derp url scheme "", want http or https)"},
      {"relay:443", key, psk, R"(overlayprobe: derp url scheme "relay", want http or https)"},
      {":443", key, psk, "overlayprobe: derp url: parse "},
      {"https://relay:99999999999999999999", key, psk,
       R"(overlayprobe: derp url port: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"https://relay", key, PresharedKey(),
       "overlayprobe: static Key and PresharedKey are required"},
      {"https://relay", NodePrivate(), psk,
       "overlayprobe: static Key and PresharedKey are required"},
      {"https://relay:99999", key, psk, "overlayprobe: start: "},
  };
  for (const Case& c : cases) {
    auto s = Server::StartServer(*diag, l, c.url, c.key, c.psk, false);
    ASSERT_FALSE(s) << c.url;
    EXPECT_TRUE(s.error().Message().starts_with(c.want)) << s.error().Message();
  }
}

TEST(OverlayProbe, AddressLeavesThePresharedKeyOut) {
  const NodePrivate key = *ParseNodeKey(kNodeKey);
  // PublicAddr is given no relay, so the address names the fixed probe-relay.invalid instead of
  // the relay in use. A zero pre-shared key drops the psk: part; a real one appears in clear text,
  // so the address that may be logged is the one built with a zero key.
  const std::string zero = PublicAddr(key, PresharedKey());
  EXPECT_EQ(zero.find("psk:"), std::string::npos);
  EXPECT_NE(PublicAddr(key, *ParsePresharedKey(kPsk)).find(kPsk), std::string::npos);
  EXPECT_NE(zero.find("probe-relay.invalid,443,secure"), std::string::npos);
}

// An agent: an overlay node of its own that sends one line to port 7.
class Agent {
 public:
  // A fresh key makes each agent a client of its own at the relay. EXPECT is used because gtest's
  // fatal assertions return from their function and cannot be used in a constructor. The wait
  // covers this node's own relay connection, not the probe's.
  Agent(std::uint16_t relay_port, const std::string& psk) {
    overlay::NodeOptions o;
    o.key = overlay::NodePrivate::Generate();
    o.psk = *ParsePresharedKey(psk);
    o.region = relayRegion("127.0.0.1", relay_port, false);
    auto n = overlay::Node::Start(std::move(o));
    EXPECT_TRUE(n);
    node_ = std::move(*n);
    EXPECT_TRUE(node_->WaitConnected(10s));
  }
  // The answer line, or the dial's failure text.
  std::string Exchange(const overlay::NodePublic& probe, std::uint16_t port,
                       const std::string& line, Duration dial = 10s) {
    // The dial's error text takes the place of an answer, so a test can look for "timed out" in
    // the returned string.
    auto c = node_->Dial(probe, port, dial);
    if (!c) return c.error().Message();
    if (!(*c)->Write(line)) return "write failed";
    std::string out;
    char buf[256];
    // Reads until Read fails, so the call lasts until the connection ends; what arrived before
    // that is the answer.
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) return out;
      out.append(buf, *n);
    }
  }

 private:
  std::unique_ptr<overlay::Node> node_;
};

// Signs with Key32('b') under kid k1, so the server must hold that same pair. The expiry in 2999
// keeps the current date from mattering. rid goes into the JSON unescaped and must not contain a
// quote or a backslash.
std::string Beacon(const std::string& rid) {
  return testing::MakeBeacon(
      testing::Key32('b'),
      R"({"kid":"k1","rid":")" + rid +
          R"(","at":"probe-agent","aid":"agent-7","tn":"team-x","exp":"2999-01-01T00:00:00Z"})");
}

// Kept apart from the test because a failed ASSERT returns only from the function it is in: the
// test itself still goes on to stop the service and wait for the node to close.
void BeaconThroughTheServicesRelay(testing::RelayService& service,
                                   testing::CapturedProcessLog& log);

// The relay on the main service and diagnostics set up as the start-up
// does: a signed beacon sent through the relay to the probe node is
// verified, answered and logged.
TEST(OverlayProbe, BeaconThroughTheServicesRelayIsVerifiedAndLogged) {
  testing::CapturedProcessLog log;
  {
    // Declared after the log: stops first, on every way out.
    testing::RelayService service;
    BeaconThroughTheServicesRelay(service, log);
  }
  // The service's end ends the probe node's context; the test ends once the
  // node is closed, so that none of its threads is still ending at exit.
  EXPECT_EQ(log.WaitFor("protocoldiag overlay server closed").size(), 1u);
}

void BeaconThroughTheServicesRelay(testing::RelayService& service,
                                   testing::CapturedProcessLog& log) {
  ASSERT_TRUE(service.ready());
  const Context& ctx = service.ctx();
  const std::uint16_t port = service.port();

  // Two entries parted by a comma and a space; the beacons here are signed with the first.
  const std::string beacon_keys = "k1:" + base64::Encode(testing::Key32('b'), base64::kStd) +
                                  ", other:" + base64::Encode(std::string(40, 'o'), base64::kStd);
  // The relay URL is given with a space on either side, which setup trims: the derpUrl logged
  // below is expected without them.
  ASSERT_TRUE(setupProtocolDiag(
      ctx, settings::Settings::ForTest(
               {{"protocol_diagnostics.enabled", "true"},
                {"protocol_diagnostics.beacon_keys", beacon_keys},
                {"protocol_diagnostics.probe_derp_url", fmt::format(" http://127.0.0.1:{} ", port)},
                {"protocol_diagnostics.probe_key", kNodeKey},
                {"protocol_diagnostics.probe_psk", kPsk}})));
  auto started = log.WaitFor("protocoldiag overlay server started");
  ASSERT_EQ(started.size(), 1u);
  const overlay::NodePublic probe = ParseNodeKey(kNodeKey)->Public();
  EXPECT_EQ(started[0].Text("overlayPublicKey"), probe.String());
  EXPECT_EQ(started[0].Text("derpUrl"), fmt::format("http://127.0.0.1:{}", port));
  auto addr = log.WithMessage("protocoldiag overlay address");
  ASSERT_EQ(addr.size(), 1u);
  EXPECT_EQ(addr[0].Text("overlayAddr"), PublicAddr(*ParseNodeKey(kNodeKey), PresharedKey()));
  EXPECT_EQ(log.WithMessage("protocoldiag enabled").size(), 1u);
  EXPECT_TRUE(overlay::KnobBool(overlay::kKnobOmitLocalAddrs));

  // This agent and the probe node are the two clients awaited next.
  Agent agent(port, kPsk);
  // The probe node joins the relay in the background: the relay drops what
  // is sent to a peer it has not registered yet.
  ASSERT_TRUE(service.WaitForClients(2));
  const std::string b = Beacon("run-1");
  // The answer repeats the line's last field, e1, and "true" says that the beacon verified. This
  // line ends in \r\n and the later ones in \n; both are taken, and the answer ends in \n either
  // way.
  EXPECT_EQ(agent.Exchange(probe, 7, "PD1 " + b + " overlay-probe e1\r\n"), "PD1 OK true e1\n");
  auto arrived = log.WaitFor("protocoldiag arrival");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].Text("component"), "protocoldiag");
  EXPECT_EQ(arrived[0].Text("runId"), "run-1");
  EXPECT_EQ(arrived[0].Text("agentType"), "probe-agent");
  EXPECT_EQ(arrived[0].Text("agentId"), "agent-7");
  EXPECT_EQ(arrived[0].Text("teamName"), "team-x");
  EXPECT_EQ(arrived[0].Text("protocol"), "overlay");
  EXPECT_EQ(arrived[0].Text("probe"), "overlay-probe");

  // A repeat is answered and not logged again; a forged beacon is refused.
  EXPECT_EQ(agent.Exchange(probe, 7, "PD1 " + b + " overlay-probe e2\n"), "PD1 OK true e2\n");
  std::string forged = b;
  // Changes the last character whatever it is: A becomes B, and anything else becomes A.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(agent.Exchange(probe, 7, "PD1 " + forged + " overlay-probe e3\n"), "PD1 OK false e3\n");
  EXPECT_EQ(log.WaitFor("protocoldiag unverified arrival").size(), 1u);
  // Still one after three exchanges: e1 was logged, e2 was a repeat, and e3 was logged under the
  // unverified message.
  EXPECT_EQ(log.WithMessage("protocoldiag arrival").size(), 1u);
  // Only port 7 is served; another port answers nothing.
  EXPECT_NE(agent.Exchange(probe, 8, "PD1 " + b + " p e\n", 1s).find("timed out"),
            std::string::npos);
  // An agent with another pre-shared key cannot reach the probe.
  Agent stranger(port, "psk:" + std::string(64, '6'));
  // One second replaces the ten-second default because this dial is expected to run out.
  EXPECT_NE(stranger.Exchange(probe, 7, "PD1 " + b + " p e\n", 1s).find("timed out"),
            std::string::npos);
}

TEST(OverlayProbe, SetupNeedsBeaconKeysAndValidProbeKeys) {
  // With the enabled setting absent, setup returns success before it looks at anything else.
  EXPECT_TRUE(setupProtocolDiag(Context::Background(), settings::Settings::ForTest({})));
  const std::string keys = "k1:" + base64::Encode(testing::Key32(), base64::kStd);
  struct Case {
    std::map<std::string, std::string> values;
    std::string want;
  };
  // The rows follow the order of setup's checks, and each supplies what the earlier checks need:
  // beacon keys present, beacon keys well formed, probe key, probe pre-shared key. All of them
  // fail before StartServer is called, so no relay is contacted.
  const std::vector<Case> cases = {
      {{{"protocol_diagnostics.beacon_keys", "  "}},
       "protocol_diagnostics.beacon_keys is required when protocol diagnostics is enabled"},
      {{{"protocol_diagnostics.beacon_keys", "nocolon"}},
       "protocol_diagnostics.beacon_keys: protocoldiag: beacon key entry 1 is not kid:base64"},
      {{{"protocol_diagnostics.beacon_keys", keys},
        {"protocol_diagnostics.probe_derp_url", "https://relay.example"},
        {"protocol_diagnostics.probe_key", "bad"}},
       "protocol_diagnostics.probe_key: overlayprobe: node key: "},
      {{{"protocol_diagnostics.beacon_keys", keys},
        {"protocol_diagnostics.probe_derp_url", "https://relay.example"},
        {"protocol_diagnostics.probe_key", kNodeKey},
        {"protocol_diagnostics.probe_psk", "psk:" + std::string(64, '0')}},
       "protocol_diagnostics.probe_psk: overlayprobe: pre-shared key is zero"},
  };
  // Copied, because the enabled flag is added to each row; without it setup would return success
  // at once.
  for (Case c : cases) {
    c.values["protocol_diagnostics.enabled"] = "true";
    Status st = setupProtocolDiag(Context::Background(), settings::Settings::ForTest(c.values));
    ASSERT_FALSE(st) << c.want;
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
  }
  // Keys alone: diagnostics on, no probe node.
  EXPECT_TRUE(
      setupProtocolDiag(Context::Background(),
                        settings::Settings::ForTest({{"protocol_diagnostics.enabled", "true"},
                                                     {"protocol_diagnostics.beacon_keys", keys}})));
}

}  // namespace
}  // namespace brenvix::protocoldiag::overlayprobe
