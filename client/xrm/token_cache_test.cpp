/*
 * Runs the service-token exchange and its cache against local fake servers, first alone and then
 * through a whole API client. The fixture's handler numbers its tokens by a running count, so a
 * token's text tells which exchange made it. Time and jitter come from the fixture too: a test
 * moves the fake clock or swaps the draw to put a token before or past its renewal point. The
 * handler reads the fixture's fields at each request, so a test sets them before the call they
 * should affect.
 */
#include "client/xrm/token_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "client/xrm/test_support.h"

namespace xrm {
namespace {

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::FakeResponse;
using testing::FakeServer;
using testing::JsonAnswer;
using testing::RecordedRequest;

class TokenCacheTest : public ::testing::Test {
 protected:
  // The product's exchange: a token that expires `ttl_` after the fake now.
  FakeResponse Exchange(const RecordedRequest& r) {
    // Counted before the path is checked, so a request to a wrong path shows in the count as well.
    // The first token is tok-1.
    ++exchanges_;
    std::string path = r.Path();
    // Through a proxy, the target is the absolute URL.
    if (path.starts_with("http://")) path.erase(0, path.find('/', 7));
    // The configured name is "acme team"; matching "%20" here checks that the space was escaped.
    // Any other path gets a 404, which fails the exchange.
    if (path != "/v1/teams/acme%20team/service_token") return JsonAnswer(404, "{}");
    // The text carries whole seconds, so a fraction is cut off and the token may expire slightly
    // less than `ttl_` after the fake now.
    std::time_t t = static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>((clock_.Now() + ttl_).time_since_epoch())
            .count());
    // The text needs 21 bytes: 20 characters and the terminating null.
    char when[32];
    std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    FakeResponse resp = JsonAnswer(
        200, fmt::format(R"({{"bearer_token":"tok-{}","expires_at":"{}","team_name":"{}"}})",
                         exchanges_.load(), when, answer_team_));
    resp.delay = delay_;
    return resp;
  }

  // The clock and the draw refer back to the fixture, so a test can advance `clock_` or replace
  // `draw_` after a cache has been built on this configuration. For the same reason the
  // configuration must not be used after the fixture is gone.
  std::shared_ptr<Configuration> Cfg(std::string host) {
    auto cfg = NewConfiguration(
        {WithHost(host), WithTrustedDomainOverride("127.0.0.1"), WithAPIKey("key-id", "key-secret"),
         WithTeamName("acme team"), WithClock(&clock_),
         WithRandom([this](std::int64_t n) { return draw_(n); })},
        testing::NoEnv);
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  }

  brenvix::FakeClock clock_;
  std::atomic<int> exchanges_{0};
  brenvix::Duration ttl_ = 1h;
  std::chrono::milliseconds delay_{0};
  // Differs in case from the configured "acme team", so an exchange that succeeds with it also
  // shows that team names are compared without case.
  std::string answer_team_ = "ACME Team";
  // Draws the largest jitter by default: of 120 s in nanoseconds that is 119,999,999,999, so
  // tokens renew as early as they ever can.
  std::function<std::int64_t(std::int64_t)> draw_ = [](std::int64_t n) { return n - 1; };
  // Declared after the fields its handler uses, so that it is destroyed before them and no request
  // can reach a dead field.
  FakeServer server_{[this](const RecordedRequest& r) { return Exchange(r); }};
  brenvix::Context ctx_ = brenvix::Context::Background();
};

// Follows one token through its hour. With 121 s left even the largest jitter keeps it; with 100 s
// left the draw decides.
TEST_F(TokenCacheTest, ExchangeRequestAndReuse) {
  AuthTokenCache cache(Cfg(server_.BaseUrl()));
  auto t1 = cache.GetToken(ctx_);
  ASSERT_TRUE(t1.has_value()) << t1.error().Message();
  EXPECT_EQ(*t1, "tok-1");
  RecordedRequest sent = server_.Requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"key_id":"key-id","key_secret":"key-secret"})");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("User-Agent"), NewUserAgent().String());
  // The key pair travels in the body alone.
  EXPECT_FALSE(sent.HasHeader("Authorization"));
  // More than 120 s ahead: no exchange, whatever the jitter.
  clock_.Advance(1h - 121s);
  EXPECT_EQ(*cache.GetToken(ctx_), "tok-1");
  EXPECT_EQ(exchanges_.load(), 1);
  // Inside the last two minutes: a jitter larger than the time left renews.
  clock_.Advance(21s);
  // With 100 s left, a jitter of 0 keeps tok-1. The draw of just under 120 s set after it carries
  // now plus jitter past the expiry, and the same cache exchanges for tok-2.
  draw_ = [](std::int64_t) { return std::int64_t{0}; };
  EXPECT_EQ(*cache.GetToken(ctx_), "tok-1");
  draw_ = [](std::int64_t n) { return n - 1; };
  EXPECT_EQ(*cache.GetToken(ctx_), "tok-2");
}

TEST_F(TokenCacheTest, ConcurrentFirstCallersShareOneExchange) {
  // Holds the first exchange open long enough for the other threads to arrive while it runs and
  // wait behind it. A thread that comes later finds the stored token, so the count is one either
  // way.
  delay_ = 200ms;
  AuthTokenCache cache(Cfg(server_.BaseUrl()));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto t = cache.GetToken(ctx_);
      if (t && *t == "tok-1") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(exchanges_.load(), 1);
}

// Without "expires_at" the expiry stays the zero time, which lies before now whatever the jitter.
// The token is handed out once, by the call that fetched it, and the next call exchanges again.
TEST_F(TokenCacheTest, MissingExpiryRenewsEveryCall) {
  FakeServer no_expiry([](const RecordedRequest&) {
    return JsonAnswer(200, R"({"bearer_token":"t","team_name":"acme team"})");
  });
  AuthTokenCache cache(Cfg(no_expiry.BaseUrl()));
  ASSERT_TRUE(cache.GetToken(ctx_));
  ASSERT_TRUE(cache.GetToken(ctx_));
  EXPECT_EQ(no_expiry.RequestCount(), 2u);
}

// Calls CreateServiceToken directly, so the messages are the exchange's own, without the prefix a
// client's call puts before them.
TEST_F(TokenCacheTest, ExchangeFailures) {
  struct Case {
    FakeResponse answer;
    std::string want;
  };
  std::string url_tail = "/v1/teams/acme%20team/service_token";
  // The body would pass the team check if it were read. As text/plain it is not decoded, the
  // record stays empty, and the message ends with nothing after "got: ".
  FakeResponse plain_text;
  plain_text.headers = {{"Content-Type", "text/plain"}};
  plain_text.body = R"({"bearer_token":"t","team_name":"acme team"})";
  std::vector<Case> cases = {
      {JsonAnswer(401, "{}"),
       "received a 401 from URL {url} when requesting service token.  check credentials and try "
       "again"},
      {JsonAnswer(403, R"({"message":"denied"})"),
       "call to {url} resulted in status of 403, expected a 200.\nResponse Body: "
       R"({"message":"denied"})"},
      {JsonAnswer(200, R"({"bearer_token":"t","team_name":"other"})"),
       "service token team name does not match supplied team name, expected: acme team, got: "
       "other"},
      {plain_text,
       "service token team name does not match supplied team name, expected: acme team, got: "},
  };
  for (const Case& c : cases) {
    FakeServer server([&](const RecordedRequest&) { return c.answer; });
    std::string want = c.want;
    // The server's port is known only once it runs, so the URL is filled in per case; 5 is the
    // length of "{url}". The team-name messages hold no URL and stay as they are.
    if (auto at = want.find("{url}"); at != std::string::npos) {
      want.replace(at, 5, server.BaseUrl() + url_tail);
    }
    auto token = CreateServiceToken(*Cfg(server.BaseUrl()), ctx_);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Message(), want);
  }
}

TEST_F(TokenCacheTest, FailedRenewalIsRetriedAndTheOldTokenNotHandedOut) {
  auto cfg = Cfg(server_.BaseUrl());
  AuthTokenCache cache(cfg);
  // Expired a second ago, so every draw, even 0, calls for a renewal.
  cache.SetToken("old", clock_.Now() - 1s, "acme team");
  answer_team_ = "someone else";
  EXPECT_FALSE(cache.GetToken(ctx_).has_value());
  EXPECT_FALSE(cache.GetToken(ctx_).has_value());
  // Two exchanges show that the first failure ended its renewal. Had it stayed marked as running,
  // the second call would wait without end, since `ctx_` has no deadline.
  EXPECT_EQ(exchanges_.load(), 2);
  answer_team_ = "acme team";
  // The two failed exchanges used up the numbers 1 and 2, so the first accepted token is tok-3.
  EXPECT_EQ(*cache.GetToken(ctx_), "tok-3");
}

TEST_F(TokenCacheTest, TheExchangeHasATimeLimit) {
  delay_ = 3000ms;
  // Built here because Cfg takes no further options, and the test needs a limit of 200 ms against
  // an answer held back for 3 s.
  auto cfg = NewConfiguration(
      {WithHost(server_.BaseUrl()), WithTrustedDomainOverride("127.0.0.1"),
       WithAPIKey("id", "secret"), WithTeamName("acme team"), WithRequestTimeout(200ms)},
      testing::NoEnv);
  ASSERT_TRUE(cfg.has_value());
  auto start = std::chrono::steady_clock::now();
  auto token = CreateServiceToken(**cfg, ctx_);
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().Is(brenvix::httpclient::ErrTimeout()));
  // The bound lies between the limit and the delay: slack for a slow machine, yet too short for a
  // call that waited for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST_F(TokenCacheTest, APIKeyModeSendsTheServiceToken) {
  FakeServer product([&](const RecordedRequest& r) {
    if (r.Path().ends_with("/service_token")) return Exchange(r);
    return JsonAnswer(200, "{}");
  });
  auto client = ClientFor(
      product, {WithAPIKey("key-id", "key-secret"), WithTeamName("acme team"), WithClock(&clock_)});
  ASSERT_TRUE(client->CallAPI(ctx_, CallParams{.path = "/v1/x", .method = "GET"}).ok());
  ASSERT_TRUE(client->CallAPI(ctx_, CallParams{.path = "/v1/y", .method = "GET"}).ok());
  auto reqs = product.Requests();
  // One exchange, then the two calls; the second call reuses the cached token.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer tok-1");

  // A failing exchange ends the call without retry.
  FakeServer refusing([](const RecordedRequest&) { return JsonAnswer(401, "{}"); });
  auto denied = ClientFor(refusing, {WithAPIKey("id", "s"), WithTeamName("acme team")});
  CallResult r = denied->CallAPI(ctx_, CallParams{.path = "/v1/x", .method = "GET"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Message().starts_with("error executing the API request: received a 401"));
  // The single request is the refused exchange: it was not repeated, and the call itself was never
  // sent.
  EXPECT_EQ(refusing.RequestCount(), 1u);
}

// A 401 to a cached service token: the token is dropped and the call sent
// once more after a fresh exchange; a second 401 is the call's answer. Only
// a service token is renewed so.
TEST_F(TokenCacheTest, ARefusedServiceTokenIsReplacedOnce) {
  struct Case {
    std::string name;
    std::vector<ConfigOption> mode;
    std::string method;
    std::set<std::string> refused;  // Authorization values the product answers 401
    int status;                     // of the call's answer
    std::size_t sends;              // of the call itself
    int exchanges;
  };
  // In the first case tok-1 is refused and tok-2 accepted, which makes two sends and two
  // exchanges. In the second, tok-2 is refused too and its 401 is returned rather than a third
  // send. The fixed bearer token has nothing to renew it from, so its one 401 stands.
  const std::vector<Case> cases = {
      {"revoked once", {WithAPIKey("key-id", "key-secret")}, "POST", {"Bearer tok-1"}, 200, 2, 2},
      {"refused again",
       {WithAPIKey("key-id", "key-secret")},
       "GET",
       {"Bearer tok-1", "Bearer tok-2"},
       401,
       2,
       2},
      {"not a service token", {WithBearerToken("fixed")}, "GET", {"Bearer fixed"}, 401, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tokens are numbered from this count, so each case starts it again for its tokens to match
    // the names in `refused`.
    exchanges_ = 0;
    FakeServer product([&](const RecordedRequest& r) {
      if (r.Path().ends_with("/service_token")) return Exchange(r);
      if (c.refused.contains(r.Header("Authorization"))) {
        return JsonAnswer(401, R"({"message":"unauthorized"})");
      }
      return JsonAnswer(200, "{}");
    });
    std::vector<ConfigOption> opts = c.mode;
    opts.push_back(WithTeamName("acme team"));
    opts.push_back(WithClock(&clock_));
    auto client = ClientFor(product, opts);
    CallParams p{.path = "/v1/x", .method = c.method};
    // Gives the resent request a body, to show that the body survives the first send. The GET
    // cases compare against an empty one.
    if (c.method == "POST") p.body = R"({"a":"b"})";
    CallResult r = client->CallAPI(ctx_, p);
    // Asks for a response, not for ok(), since the cases that end in a 401 must carry their
    // response too.
    ASSERT_TRUE(r.response.has_value()) << r.error->Message();
    EXPECT_EQ(r.response->status, c.status);
    EXPECT_EQ(r.ok(), c.status == 200);
    std::vector<RecordedRequest> calls;
    // The exchanges reach the same server, so only the call's own path is counted.
    for (const RecordedRequest& seen : product.Requests()) {
      if (seen.Path() == "/v1/x") calls.push_back(seen);
    }
    // Must stop the test on a mismatch: with no calls recorded, back() below would have no element
    // to return.
    ASSERT_EQ(calls.size(), c.sends);
    // The second send is the same request with the fresh token.
    EXPECT_EQ(calls.back().body, p.body.value_or(""));
    EXPECT_EQ(exchanges_.load(), c.exchanges);
  }
}

// The exchange goes out as the client's own requests do: a client made for a
// product behind a private CA, or behind a proxy, can authorize.
TEST_F(TokenCacheTest, TheExchangeTrustsAndRoutesAsTheClientDoes) {
  namespace fake = brenvix::httpclient::testing;
  const fake::PrivateCa ca = fake::MakePrivateCa();
  // Serves both the HTTPS product and the plain proxy further down; matching the end of the path
  // works for absolute URLs as well.
  auto handler = [&](const RecordedRequest& r) {
    if (r.Path().ends_with("/service_token")) return Exchange(r);
    return JsonAnswer(200, "{}");
  };
  FakeServer product(handler, ca.server);
  auto pool = CertPoolFromPEM(ca.ca_pem);
  ASSERT_TRUE(pool.has_value());
  const std::vector<ConfigOption> api_key = {WithAPIKey("key-id", "key-secret"),
                                             WithTeamName("acme team"), WithClock(&clock_)};
  auto with = [&](ConfigOption extra) {
    std::vector<ConfigOption> o = api_key;
    o.push_back(std::move(extra));
    return o;
  };

  // Both requests need the private CA: if the exchange ignored the client's roots, it would fail
  // and the call would never go out.
  auto trusting = ClientFor(product, with(WithTLSRootCAs(*pool)));
  CallResult ok = trusting->CallAPI(ctx_, CallParams{.path = "/v1/x", .method = "GET"});
  ASSERT_TRUE(ok.ok()) << ok.error->Message();
  auto seen = product.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Path(), "/v1/teams/acme%20team/service_token");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer tok-1");

  // Skipping the certificate check has to reach the exchange too, or this client could get no
  // token.
  auto unchecked = ClientFor(product, with(WithTLSInsecureSkipVerify(true)));
  EXPECT_TRUE(unchecked->CallAPI(ctx_, CallParams{.path = "/v1/x", .method = "GET"}).ok());

  // The system's roots know nothing of the CA: no exchange gets through.
  const std::size_t before = product.RequestCount();
  auto system = ClientFor(product, api_key);
  CallResult refused = system->CallAPI(ctx_, CallParams{.path = "/v1/x", .method = "GET"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error->Message().starts_with("error executing the API request: "));
  // The product has already served the earlier clients, so the count is compared with the one
  // taken before. A failed handshake leaves no request behind.
  EXPECT_EQ(product.RequestCount(), before);

  // Behind a proxy: a plain HTTP proxy gets both requests' absolute URLs.
  FakeServer proxy(handler);
  // ClientFor would set the host to a fake server; here the host is another name, and the proxy
  // answers in its place.
  auto proxied = NewAPIClient(
      {WithHost("http://api.internal.example:8080"),
       WithTrustedDomainOverride("api.internal.example"), WithAPIKey("key-id", "key-secret"),
       WithTeamName("acme team"), WithClock(&clock_), WithProxyURL(proxy.BaseUrl())},
      testing::NoEnv);
  ASSERT_TRUE(proxied.has_value());
  CallResult via = (*proxied)->CallAPI(ctx_, CallParams{.path = "/v1/x", .method = "GET"});
  ASSERT_TRUE(via.ok()) << via.error->Message();
  auto through = proxy.Requests();
  // Two requests at the proxy mean that the exchange went through it, not just the call.
  ASSERT_EQ(through.size(), 2u);
  EXPECT_EQ(through[0].target,
            "http://api.internal.example:8080/v1/teams/acme%20team/service_token");
  EXPECT_EQ(through[1].target, "http://api.internal.example:8080/v1/x");
}

TEST_F(TokenCacheTest, AnEmptyTeamNameIsRefusedBeforeSending) {
  // No team name is set. The exchange refuses the empty value before it builds the URL, which
  // would otherwise hold an empty path segment, "/v1/teams//service_token".
  auto cfg = NewConfiguration({WithHost(server_.BaseUrl()), WithTrustedDomainOverride("127.0.0.1"),
                               WithAPIKey("key-id", "key-secret")},
                              testing::NoEnv);
  ASSERT_TRUE(cfg.has_value());
  auto token = CreateServiceToken(**cfg, ctx_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "teamName must not be empty");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace xrm
