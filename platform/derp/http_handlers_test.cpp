// The relay's plain HTTP answers: probes, the connectivity check, the
// exact-path multiplexer and a request on "/derp" without the upgrade.
#include "platform/derp/http_handlers.h"

#include <gtest/gtest.h>

#include "platform/derp/testing/test_relay.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::derp {
namespace {

// Sends one request with a client made for this call. A transport failure is recorded as a test
// failure and yields an empty response, so callers go on to their own checks instead of
// dereferencing an error.
httpclient::Response Do(const testing::TestRelay& relay, std::string method, std::string path,
                        httpclient::Headers headers = {}) {
  auto client = httpclient::Client::New();
  httpclient::Request r;
  r.method = std::move(method);
  r.url = fmt::format("http://127.0.0.1:{}{}", relay.port(), path);
  r.headers = std::move(headers);
  auto resp = (*client)->Do(Context::Background(), r);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : httpclient::Response{};
}

TEST(HTTPHandlers, Probe) {
  testing::TestRelay relay;
  // HEAD must carry the same status and header as GET, since both take the same branch in
  // ProbeHandler.
  for (const char* m : {"GET", "HEAD"}) {
    auto r = Do(relay, m, "/derp/probe");
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.body, "");
  }
  auto r = Do(relay, "POST", "/derp/probe");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "bogus probe method\n");
}

// Captive-portal detection sends "X-Tailscale-Challenge: ts_<host>" and
// takes a missing or different response for a portal.
TEST(HTTPHandlers, NoContentEchoesOnlyValidChallenges) {
  testing::TestRelay relay;
  struct Case {
    std::string challenge;
    bool echoed;
  };
  // The rows pin the edges of the allowed set: colons pass but square brackets do not, 64
  // characters pass but 65 do not, and a space or a byte outside ASCII spoils the whole value.
  const std::vector<Case> cases = {
      {"ts_derp1.example.com", true},
      {"ts_[::1]", false},
      {"ts_10.0.0.1:80", true},
      {"abc-123.x_y:Z", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"bad challenge!", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    auto r = Do(relay, "GET", "/generate_204", {{"X-Tailscale-Challenge", c.challenge}});
    // A refused challenge is no error: the status and the cache header stay the same, and just the
    // echo is left out.
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.headers.Get("Cache-Control"),
              "no-cache, no-store, must-revalidate, no-transform, max-age=0");
    if (c.echoed) {
      EXPECT_EQ(r.headers.Get("X-Tailscale-Response"), "response " + c.challenge);
    } else {
      EXPECT_FALSE(r.headers.Has("X-Tailscale-Response"));
    }
  }
  // With no challenge sent, the empty value is refused like an invalid one.
  auto r = Do(relay, "GET", "/generate_204");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.headers.Has("X-Tailscale-Response"));
}

// Admission checks and watchers see an IPv4 client of a dual-stack
// listener as plain IPv4.
TEST(HTTPHandlers, ConnInfoFromTheRequest) {
  struct Case {
    std::string remote_ip, remote_addr;
    std::string ip;
    std::uint16_t port;
  };
  // The mapped IPv4 address loses its "::ffff:" prefix while real IPv6 addresses stay as they are.
  // 65535 is the highest port accepted, and an address without a colon leaves the port at 0.
  const std::vector<Case> cases = {
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:5000", "127.0.0.1", 5000},
      {"203.0.113.7", "203.0.113.7:443", "203.0.113.7", 443},
      {"2001:db8::1", "[2001:db8::1]:65535", "2001:db8::1", 65535},
      {"::1", "[::1]:1", "::1", 1},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote_addr);
    http::Request r;
    r.remote_ip = c.remote_ip;
    r.remote_addr = c.remote_addr;
    const ConnInfo info = ConnInfoOf(r);
    EXPECT_EQ(info.remote_ip, c.ip);
    EXPECT_EQ(info.remote_port, c.port);
    EXPECT_FALSE(info.not_ideal);
  }
  http::Request r;
  // The value itself is not examined; being non-empty is enough to set the flag.
  r.headers.Add("Ideal-Node", "derp1a");
  EXPECT_TRUE(ConnInfoOf(r).not_ideal);
}

TEST(HTTPHandlers, MuxAnswersOtherPaths404AndDerpWantsUpgrade) {
  testing::TestRelay relay;
  // Routes match exactly, so the trailing slash makes this a different, unknown path.
  auto r = Do(relay, "GET", "/derp/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  r = Do(relay, "GET", "/derp");
  EXPECT_EQ(r.status, 426);
}

}  // namespace
}  // namespace brenvix::derp
