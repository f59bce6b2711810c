/*
 * These tests drive a client from end to end against local fake servers and then judge the
 * requests that arrived. A test builds its client with ClientFor and a list of options, makes a
 * call, and reads the server's recorded requests for path, headers and raw text. A request count
 * of zero is the proof that a failure happened before anything was sent. The last test also
 * compares two calls that build a path from a team name, and the transport tests check which round
 * tripper carries a call.
 */
#include "client/xrm/api_client.h"

#include <gtest/gtest.h>

#include "client/xrm/test_support.h"
#include "client/xrm/token_cache.h"
#include "client/xrm/vault_jwks.h"

namespace xrm {
namespace {

using testing::ClientFor;
using testing::FakeResponse;
using testing::FakeServer;
using testing::JsonAnswer;
using testing::RecordedRequest;

// Hands out the same token on each call, so the Authorization header under test depends only on
// the two strings given to the constructor.
class FixedTokenSource : public TokenSource {
 public:
  explicit FixedTokenSource(OAuth2Token t) : token_(std::move(t)) {}
  Result<OAuth2Token> Token() override { return token_; }

 private:
  OAuth2Token token_;
};

// Fails on each call with a fixed text, which the test later finds behind the client's own prefix
// in the error message.
class FailingTokenSource : public TokenSource {
 public:
  Result<OAuth2Token> Token() override { return brenvix::Failf("token source down"); }
};

// Leaves the body, headers and result callback at their defaults, so what a test sees in the sent
// request comes from the client's options.
CallParams Get(std::string path) {
  CallParams p;
  p.method = "GET";
  p.path = std::move(path);
  return p;
}

// The issuer's own client: no authorization, the product host trusted by
// override, no client features.
TEST(APIClientTest, IssuersOwnClientTalksToTheFakeProduct) {
  // Any other method or path falls through to the 404, which the client reports as an error, so
  // the r.ok() assertion also checks the route. The call below gives its path without a leading
  // slash, and this match shows that the client adds it.
  FakeServer product([](const RecordedRequest& r) {
    if (r.method == "POST" && r.Path() == "/v1/teams/acme/workloads/ci/become_issuer") {
      return JsonAnswer(200, R"({"team_id":"t-1","name":"ci"})");
    }
    return JsonAnswer(404, R"({"message":"no such path"})");
  });
  auto client = ClientFor(product, {WithNoAuthorization(), WithClientFeatures({})});
  ASSERT_NE(client, nullptr);
  CallParams p;
  p.method = "POST";
  p.path = "v1/teams/acme/workloads/ci/become_issuer";
  p.headers["Content-Type"] = "application/json";
  p.body = R"({"public_key":{}})";
  JsonValue decoded;
  // Copies the value out so that it can be examined after the call; an empty status tells the
  // client that decoding succeeded.
  p.result = [&](const JsonValue& v) -> brenvix::Status {
    decoded = v;
    return {};
  };
  CallResult r = client->CallAPI(brenvix::Context::Background(), p);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  // Must be an ASSERT: the next line follows the pointer from Find, which relies on the answer
  // having been decoded into an object.
  ASSERT_TRUE(decoded.IsObject());
  EXPECT_EQ(decoded.Find("team_id")->AsString(), "t-1");
  RecordedRequest sent = product.Requests().at(0);
  EXPECT_EQ(sent.body, R"({"public_key":{}})");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Accept"), "application/json");  // follows the JSON Content-Type
  EXPECT_EQ(sent.Header("User-Agent"), NewUserAgent().String());
  // WithClientFeatures({}) sets an empty list, so no feature header may appear, just as no
  // credential header may appear without authorization.
  for (const char* h :
       {"Authorization", "X-BVX-Token", "X-BVX-Workload-Role", "X-Brenvo-BVX-Client-Features"}) {
    EXPECT_FALSE(sent.HasHeader(h)) << h;
  }
}

// Runs each authorization option through a real call and checks both the headers it must add and
// those it must leave out, since a credential under a second header name would otherwise go
// unnoticed.
TEST(APIClientTest, AuthorizationModeHeaders) {
  FakeServer server([](const RecordedRequest&) { return JsonAnswer(200, "{}"); });
  // One row per setup. The name only labels failures; want holds exact values and absent holds
  // headers that must not be sent.
  struct Case {
    std::string name;
    std::vector<ConfigOption> opts;
    std::map<std::string, std::string> want;  // header -> value
    std::vector<std::string> absent;
  };
  std::vector<Case> cases = {
      {"none", {WithNoAuthorization()}, {}, {"Authorization", "X-BVX-Token"}},
      {"bearer", {WithBearerToken("b-123")}, {{"Authorization", "Bearer b-123"}}, {"X-BVX-Token"}},
      {"oauth2",
       {WithOAuth2TokenSource(std::make_shared<FixedTokenSource>(OAuth2Token{"acc", "MAC"}))},
       {{"Authorization", "MAC acc"}},
       {}},
      {"oauth2 empty type",
       {WithOAuth2TokenSource(std::make_shared<FixedTokenSource>(OAuth2Token{"acc", ""}))},
       {{"Authorization", " acc"}},
       {}},
      {"bvx token",
       {WithBVXToken("bvx-1")},
       {{"X-BVX-Token", "bvx-1"}},
       {"X-BVX-Workload-Role", "Authorization"}},
      {"bvx token and role",
       {WithBVXToken("bvx-1"), WithWorkloadRole("reader")},
       {{"X-BVX-Token", "bvx-1"}, {"X-BVX-Workload-Role", "reader"}},
       {}},
  };
  // The cases share one server, so its list of requests grows with each round and the last entry
  // belongs to the current case.
  for (const Case& c : cases) {
    auto client = ClientFor(server, c.opts);
    ASSERT_NE(client, nullptr) << c.name;
    CallResult r = client->CallAPI(brenvix::Context::Background(), Get("/v1/x"));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error->Message();
    RecordedRequest sent = server.Requests().back();
    for (const auto& [h, v] : c.want) {
      ASSERT_TRUE(sent.HasHeader(h)) << c.name << " " << h;
      // The server trims the leading blank; the raw line keeps it.
      if (v.starts_with(" ")) {
        // With an empty token type the value is " acc", the blank that joins type and token
        // followed by the token. On the wire this reads "Authorization:  acc", with one blank from
        // the header separator and one from the value, hence the two blanks in the search text.
        EXPECT_NE(sent.raw.find(h + ":  " + v.substr(1) + "\r\n"), std::string::npos) << sent.raw;
      } else {
        EXPECT_EQ(sent.Header(h), v) << c.name;
      }
    }
    for (const std::string& h : c.absent) EXPECT_FALSE(sent.HasHeader(h)) << c.name << " " << h;
  }
}

// Covers two ways to fail before sending: no token can be had, or a header value holds a character
// that HTTP headers cannot carry. The server would answer 200 to anything, so only its count tells
// whether a request got out.
TEST(APIClientTest, AuthorizationFailuresEndTheCallWithoutSending) {
  FakeServer server([](const RecordedRequest&) { return JsonAnswer(200, "{}"); });
  auto failing = ClientFor(server, {WithOAuth2TokenSource(std::make_shared<FailingTokenSource>())});
  CallResult r = failing->CallAPI(brenvix::Context::Background(), Get("/v1/x"));
  ASSERT_FALSE(r.ok());
  // No response is attached because none was received; a caller can tell this from a failed
  // status, where the response is present.
  EXPECT_FALSE(r.response.has_value());
  EXPECT_EQ(r.error->Message(), "error executing the API request: token source down");
  EXPECT_EQ(server.RequestCount(), 0u);

  // A header value that would split the request never leaves.
  auto client = ClientFor(server, {WithBVXToken("tok\r\nX-Injected: 1")});
  CallResult bad = client->CallAPI(brenvix::Context::Background(), Get("/v1/x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error->Message().find("CR, LF or NUL"), std::string::npos);
  CallParams p = Get("/v1/x");
  // The explicit length of 3 keeps the NUL and the "b" after it; built from the literal alone, the
  // string would end at "a" and the header would be valid.
  p.headers["X-Filter"] = std::string("a\0b", 3);
  auto plain = ClientFor(server, {WithNoAuthorization()});
  EXPECT_FALSE(plain->CallAPI(brenvix::Context::Background(), p).ok());
  // The count covers all three calls of this test, as they go to the same server.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(APIClientTest, UserAgentHookAndClientFeatures) {
  FakeServer server([](const RecordedRequest&) { return JsonAnswer(200, "{}"); });
  // Both a fixed user agent and a hook are set, so the test shows that the hook's text wins.
  // Comparing the full list of values also shows that it replaces the fixed one and is not sent
  // beside it.
  auto hooked = ClientFor(server, {WithNoAuthorization(), WithUserAgent("configured/1"),
                                   WithUserAgentHook([] { return std::string("hooked/2"); }),
                                   WithClientFeatures({"a", "b"})});
  ASSERT_TRUE(hooked->CallAPI(brenvix::Context::Background(), Get("/x")).ok());
  RecordedRequest sent = server.Requests().back();
  EXPECT_EQ(sent.HeaderValues("User-Agent"), (std::vector<std::string>{"hooked/2"}));
  auto features = sent.HeaderValues("X-Brenvo-BVX-Client-Features");
  // Each feature travels as its own header line; sorting keeps the test independent of the order
  // in which they are sent.
  std::sort(features.begin(), features.end());
  EXPECT_EQ(features, (std::vector<std::string>{"a", "b"}));

  auto plain = ClientFor(server, {WithNoAuthorization(), WithUserAgent("configured/1")});
  ASSERT_TRUE(plain->CallAPI(brenvix::Context::Background(), Get("/x")).ok());
  EXPECT_EQ(server.Requests().back().Header("User-Agent"), "configured/1");
}

TEST(APIClientTest, CredentialsStayOnTheirOrigin) {
  // Declared before the redirecting server because that server's handler holds a reference to it
  // and asks for its base URL on each request.
  FakeServer elsewhere([](const RecordedRequest&) { return JsonAnswer(200, "{}"); });
  FakeServer server([&](const RecordedRequest&) {
    FakeResponse r;
    r.status = 302;
    r.headers = {{"Location", elsewhere.BaseUrl() + "/moved"}};
    return r;
  });
  auto client = ClientFor(server, {WithBVXToken("bvx-secret"), WithWorkloadRole("admin")});
  // Success here means the redirect was followed: the 302 itself is not a success, and the 200
  // comes from the second server.
  ASSERT_TRUE(client->CallAPI(brenvix::Context::Background(), Get("/v1/x")).ok());
  ASSERT_EQ(elsewhere.RequestCount(), 1u);
  RecordedRequest landed = elsewhere.Requests()[0];
  EXPECT_FALSE(landed.HasHeader("X-BVX-Token"));
  EXPECT_FALSE(landed.HasHeader("X-BVX-Workload-Role"));
  // Searching the raw request also catches the token under another header name, in the target or
  // in the body.
  EXPECT_EQ(landed.raw.find("bvx-secret"), std::string::npos);
}

// A round tripper set after construction is stored in the settings, while the client goes on using
// the transport it was built with.
TEST(APIClientTest, SetRoundTripperReachesOnlyTheSettings) {
  FakeServer server([](const RecordedRequest&) { return JsonAnswer(200, "{}"); });
  auto client = ClientFor(server, {WithNoAuthorization()});
  auto before = client->GetHTTPDefaultTransport();
  // Fails when used, so the successful call below proves that this transport was not asked.
  class Never : public RoundTripper {
    Result<brenvix::httpclient::Response> RoundTrip(const brenvix::Context&,
                                                    const brenvix::httpclient::Request&) override {
      return brenvix::Failf("not used");
    }
  };
  client->SetRoundTripper(std::make_shared<Never>());
  EXPECT_EQ(client->GetHTTPDefaultTransport(), before);
  EXPECT_NE(client->cfg().RoundTripper, nullptr);
  EXPECT_TRUE(client->CallAPI(brenvix::Context::Background(), Get("/x")).ok());
  EXPECT_NE(client->GetHTTPClient(), nullptr);
}

TEST(APIClientTest, GivenTransportReplacesTlsAndProxy) {
  FakeServer server([](const RecordedRequest&) { return JsonAnswer(200, "{}"); });
  // Answers each request itself without a network and keeps the URLs it was asked for, so the call
  // can succeed while the server's count stays at zero.
  class Recorder : public RoundTripper {
   public:
    Result<brenvix::httpclient::Response> RoundTrip(
        const brenvix::Context&, const brenvix::httpclient::Request& r) override {
      urls.push_back(r.url);
      brenvix::httpclient::Response resp;
      resp.status = 200;
      resp.body = "{}";
      return resp;
    }
    std::vector<std::string> urls;
  };
  auto recorder = std::make_shared<Recorder>();
  // The proxy address and the certificate text are unusable on purpose: if either were applied the
  // call could not succeed, so success shows that the given transport takes their place.
  auto client =
      ClientFor(server, {WithNoAuthorization(), WithRoundTripper(recorder),
                         WithProxyURL("http://127.0.0.1:1"), WithTLSRootCAs(CertPool{"unused"})});
  ASSERT_TRUE(client->CallAPI(brenvix::Context::Background(), Get("/x")).ok());
  EXPECT_EQ(recorder->urls, (std::vector<std::string>{server.BaseUrl() + "/x"}));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// The hand-written key-set call and the service-token exchange put the team
// into the path by the generated operations' rules: one escaped segment, and
// an empty name, "." or ".." refused before anything is sent.
TEST(APIClientTest, TeamNameIsOnePathSegmentAsInTheOperations) {
  // A row pairs a team name with its escaped form in the path. An empty segment marks a name that
  // must be refused.
  struct Case {
    std::string team;
    std::string segment;  // empty: refused
    // Built from team, which is declared earlier and so is already set. For "." it gives: teamName
    // must not be ".". The row for the empty name supplies its own text instead.
    std::string refused = "teamName must not be \"" + team + "\"";
  };
  const std::vector<Case> cases = {
      {"a;b,c", "a%3Bb%2Cc"},
      {"acme team/x?y#z%", "acme%20team%2Fx%3Fy%23z%25"},
      {"$&+:=@-._~", "$&+:=@-._~"},
      {"...", "..."},
      {"é", "%C3%A9"},
      {".", ""},
      {"..", ""},
      {"", "", "teamName must not be empty"},
  };
  const brenvix::Context ctx = brenvix::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.team);
    // A new server for each case starts its count at zero, which the checks on exactly none or
    // exactly two requests need. The token answer repeats the case's team name; other paths get an
    // empty key set.
    FakeServer product([&](const RecordedRequest& r) {
      if (r.Path().ends_with("/service_token")) {
        return JsonAnswer(200, R"({"bearer_token":"t","team_name":")" + c.team + R"("})");
      }
      return JsonAnswer(200, R"({"keys":[]})");
    });
    const std::string& refused = c.refused;

    auto client = ClientFor(product, {WithNoAuthorization()});
    ASSERT_NE(client, nullptr);
    GetVaultJWKSOutcome keys = GetVaultJWKS(*client, ctx, c.team);
    // CreateServiceToken takes a configuration and no client, so one is built here with the fake
    // host trusted by override and the environment shut out.
    auto cfg =
        NewConfiguration({WithHost(product.BaseUrl()), WithTrustedDomainOverride("127.0.0.1"),
                          WithAPIKey("id", "secret"), WithTeamName(c.team)},
                         testing::NoEnv);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    auto token = CreateServiceToken(**cfg, ctx);

    // Both calls must refuse the name with the same text, and the count of zero covers the two
    // together.
    if (c.segment.empty()) {
      ASSERT_TRUE(keys.error.has_value());
      EXPECT_EQ(keys.error->Message(), refused);
      EXPECT_FALSE(keys.response.has_value());
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().Message(), refused);
      EXPECT_EQ(product.RequestCount(), 0u);
      continue;
    }
    EXPECT_FALSE(keys.error.has_value()) << keys.error->Message();
    EXPECT_TRUE(token.has_value()) << token.error().Message();
    auto sent = product.Requests();
    // The calls ran one after the other, so index 0 is the key-set request and index 1 the token
    // exchange.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Path(), "/v1/teams/" + c.segment + "/vault/jwks.json");
    EXPECT_EQ(sent[1].Path(), "/v1/teams/" + c.segment + "/service_token");
  }
}

}  // namespace
}  // namespace xrm
