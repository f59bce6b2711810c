// TLS set-up, redirects and the debug aids of the client's transport.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "client/xrm/test_support.h"

namespace xrm {
namespace {

using testing::ClientFor;
using testing::FakeServer;
using testing::JsonAnswer;
using testing::RecordedRequest;
namespace fake = brenvix::httpclient::testing;

// Standard error of the process, while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    // Flushing first sends text already buffered to the old destination and keeps it out of the
    // capture.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  // Restores standard error and returns what was written meanwhile. A saved_ of -1 marks the
  // capture as ended, so a second call, or the destructor after an explicit Stop, only returns the
  // stored text.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      // Descriptor 2 was a duplicate sharing this file's offset, which now stands behind the last
      // write, so reading must go back to the start.
      std::rewind(file_);
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof(buf), file_)) text_.append(buf, n);
      std::fclose(file_);
    }
    return text_;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
  std::string text_;
};

CallParams Post() {
  CallParams p{.path = "/v1/things", .method = "POST", .body = std::string(R"({"a":"b"})")};
  p.headers["Content-Type"] = "application/json";
  return p;
}

// The server shows a self-signed certificate, so a client succeeds only when given that
// certificate as a root or told to skip verification; the client with neither must fail.
TEST(TransportTest, RootPoolOrSkippedVerification) {
  fake::TlsIdentity id = fake::MakeSelfSignedIdentity();
  FakeServer server([](const RecordedRequest&) { return JsonAnswer(200, "{}"); }, id);
  auto pool = CertPoolFromPEM(id.cert_pem);
  ASSERT_TRUE(pool.has_value());
  brenvix::Context ctx = brenvix::Context::Background();
  auto trusted = ClientFor(server, {WithNoAuthorization(), WithTLSRootCAs(*pool)});
  CallResult ok = trusted->CallAPI(ctx, CallParams{.path = "/x", .method = "GET"});
  EXPECT_TRUE(ok.ok()) << ok.error->Message();
  auto system = ClientFor(server, {WithNoAuthorization()});
  EXPECT_FALSE(system->CallAPI(ctx, CallParams{.path = "/x", .method = "GET"}).ok());
  auto skip = ClientFor(server, {WithNoAuthorization(), WithTLSInsecureSkipVerify(true)});
  EXPECT_TRUE(skip->CallAPI(ctx, CallParams{.path = "/x", .method = "GET"}).ok());

  // A writable array is needed because mkstemp replaces the X characters in place.
  char path[] = "/tmp/xrm_ca_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, id.cert_pem.data(), id.cert_pem.size()),
            static_cast<ssize_t>(id.cert_pem.size()));
  ::close(fd);
  auto loaded = LoadCertPoolFromFile(path);
  ::unlink(path);
  // Asserted after the unlink, so a failed load leaves no temporary file behind.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->pem, id.cert_pem);
  EXPECT_FALSE(LoadCertPoolFromFile("/nonexistent/ca.pem").has_value());
}

TEST(TransportTest, DebugLinesAndCommandLineMaskCredentials) {
  FakeServer server([](const RecordedRequest&) { return JsonAnswer(200, "{}"); });
  auto client = ClientFor(server, {WithBearerToken("tok-SECRET-1"), WithEnableHTTPDebug(true),
                                   WithEnablePrintCurl(true)});
  // Both debug aids write to standard error, so the capture must start before the call.
  StderrCapture capture;
  CallResult r = client->CallAPI(brenvix::Context::Background(), Post());
  std::string err = capture.Stop();
  ASSERT_TRUE(r.ok());
  // The real token must still reach the server: masking applies to the printed text, not to the
  // request.
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer tok-SECRET-1");
  EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
  EXPECT_NE(err.find("cURL Command: curl -X POST '" + server.BaseUrl() +
                     "/v1/things' -H 'Content-Type: application/json' -H 'Authorization: "
                     "[REDACTED]' -d '{\"a\":\"b\"}'\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("xrm: request POST " + server.BaseUrl() + "/v1/things"), std::string::npos);
  EXPECT_NE(err.find("xrm: > Authorization: [REDACTED]"), std::string::npos) << err;
  EXPECT_NE(err.find("xrm: response 200"), std::string::npos) << err;
}

// The product reads a POST and loses the connection before answering: the
// call fails, and the product has seen it once (it may have acted on it).
// The failed attempt is told to the client's log output, without the query.
TEST(TransportTest, APostWhoseConnectionClosesBeforeAnswerIsSentOnce) {
  // The handler and its counter may run on the server's threads, hence the lock.
  std::mutex mu;
  std::map<int, int> per_connection;
  FakeServer server([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    fake::FakeResponse answer = JsonAnswer(200, "{}");
    // The second request on a connection is dropped unanswered. The GET below is the first, and
    // the POST that reuses its connection is the second. Were the POST sent again on a new
    // connection, it would be the first there, get a 200 and make the call succeed, which the
    // checks below would catch.
    answer.drop = ++per_connection[r.connection] == 2;
    return answer;
  });
  auto client = ClientFor(server, {WithNoAuthorization()});
  const brenvix::Context ctx = brenvix::Context::Background();
  // Leaves an open idle connection for the POST to reuse; without it the POST would be the first
  // request on its connection and be answered.
  ASSERT_TRUE(client->CallAPI(ctx, CallParams{.path = "/v1/warm", .method = "GET"}).ok());
  // Installed after the warming call, so the single line expected below can come only from the
  // POST.
  testing::LogCapture log;
  StderrCapture stderr_output;
  CallParams post = Post();
  post.query["secret"] = {"q-SECRET"};
  CallResult r = client->CallAPI(ctx, post);
  const std::string written = stderr_output.Stop();

  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response.has_value());
  EXPECT_TRUE(r.error->Is(brenvix::httpclient::ErrNoAnswer())) << r.error->Message();
  // No answer arrived, so the error carries 0 as its status.
  EXPECT_EQ(StatusCodeOf(*r.error), 0);
  std::size_t posts = 0;
  // The comparison adds 1 for a POST and 0 for the GET.
  for (const RecordedRequest& seen : server.Requests()) posts += seen.method == "POST";
  EXPECT_EQ(posts, 1u);

  // With a log sink installed, nothing may reach standard error as well.
  EXPECT_EQ(written, "");
  ASSERT_EQ(log.Lines().size(), 1u);
  // The POST went out with a query holding q-SECRET, yet the logged URL ends at its path.
  EXPECT_EQ(log.Lines()[0], "xrm: attempt 1 failed: Post \"" + server.BaseUrl() +
                                "/v1/things\": connection closed before any answer\n");
}

TEST(TransportTest, BadProxyTextIsIgnored) {
  FakeServer server([](const RecordedRequest&) { return JsonAnswer(200, "{}"); });
  // The warning is logged while the client is being built, so the capture has to begin before
  // that.
  StderrCapture capture;
  auto client = ClientFor(server, {WithNoAuthorization(), WithProxyURL("::not a url::")});
  ASSERT_NE(client, nullptr);
  // With the proxy text ignored, the request goes straight to the server and succeeds.
  EXPECT_TRUE(client->CallAPI(brenvix::Context::Background(),
                              CallParams{.path = "/x", .method = "GET"})
                  .ok());
  EXPECT_NE(capture.Stop().find("proxy URL does not parse"), std::string::npos);
}

TEST(TransportTest, ProxyCarriesTheRequests) {
  // A stand-in proxy: a plain HTTP proxy gets the absolute URL.
  FakeServer proxy([](const RecordedRequest&) { return JsonAnswer(200, "{}"); });
  // The host name need not resolve, since the client connects to the proxy and leaves the name to
  // it. The override admits a host outside the built-in trusted domains.
  auto client = NewAPIClient({WithHost("http://api.internal.example:8080"),
                              WithTrustedDomainOverride("api.internal.example"),
                              WithNoAuthorization(), WithProxyURL(proxy.BaseUrl())},
                             testing::NoEnv);
  ASSERT_TRUE(client.has_value());
  CallResult r = (*client)->CallAPI(brenvix::Context::Background(),
                                    CallParams{.path = "/v1/x", .method = "GET"});
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(proxy.Requests().back().target, "http://api.internal.example:8080/v1/x");
}

// Redirects through a stand-in proxy on loopback, so that the client can
// address hosts of the trusted domains (and others) by name: the proxy
// sees every request's absolute URL and plays every host.
TEST(TransportTest, RedirectsFollowTheTrustedDomainRule) {
  const std::string domain = TrustedDomains().front();
  const std::string api = "http://api." + domain;
  const std::string files = "http://files." + domain;
  // One redirect to play: the first request's method and body, the status and Location it is
  // answered with, and either the URL that must be requested next or the exact error text. Just
  // one of followed_to and error is filled in.
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> body;
    int status;
    std::string location;
    std::string followed_to;  // the second request's URL; "" when not followed
    std::string error;        // "" when followed
  };
  // The rows cover the two rules apart: the host rule with GET requests that have no body, and the
  // origin rule with trusted hosts and a body. The name "evil" joined to the domain without a dot
  // shows that matching a bare suffix is not enough, and the port row that a different port alone
  // makes another origin.
  const std::vector<Case> cases = {
      {"same host", "GET", std::nullopt, 302, "/v1/b", api + "/v1/b", ""},
      {"same host, the body along", "POST", R"({"secret":"s3"})", 307, "/v1/b", api + "/v1/b", ""},
      {"trusted other host", "GET", std::nullopt, 302, files + "/v1/b", files + "/v1/b", ""},
      {"trusted other host, the body dropped by 303", "POST", R"({"secret":"s3"})", 303,
       files + "/v1/b", files + "/v1/b", ""},
      {"untrusted host", "GET", std::nullopt, 302, "http://evil.example/v1/b", "",
       "error executing the API request: redirect to \"http://evil.example/v1/b\" not followed: "
       "the host \"evil.example\" is not within a trusted domain"},
      {"a name that only ends like the domain", "GET", std::nullopt, 301,
       "http://evil" + domain + "/v1/b", "",
       "error executing the API request: redirect to \"http://evil" + domain +
           "/v1/b\" not followed: the host \"evil" + domain + "\" is not within a trusted domain"},
      {"the body to another origin", "POST", R"({"secret":"s3"})", 307, files + "/v1/b", "",
       "error executing the API request: redirect to \"" + files +
           "/v1/b\" not followed: it would carry the request body to another origin"},
      {"the body to another port of the same host", "PUT", R"({"secret":"s3"})", 308,
       api + ":8443/v1/b", "",
       "error executing the API request: redirect to \"" + api +
           ":8443/v1/b\" not followed: it would carry the request body to another origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client per row keep recorded requests, cookies and idle connections from
    // leaking into the next one.
    FakeServer hosts([&](const RecordedRequest& r) {
      // Only the starting URL redirects and other targets answer 200, so a followed redirect ends
      // after one hop with two recorded requests.
      if (r.target != api + "/v1/a") return JsonAnswer(200, "{}");
      fake::FakeResponse moved = JsonAnswer(c.status, R"({"moved":true})");
      moved.headers.emplace_back("Location", c.location);
      return moved;
    });
    auto client =
        NewAPIClient({WithHost(api), WithBearerToken("tok-SECRET"), WithProxyURL(hosts.BaseUrl())},
                     testing::NoEnv);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    CallParams p{.path = "/v1/a", .method = c.method, .body = c.body};
    CallResult r = (*client)->CallAPI(brenvix::Context::Background(), p);
    const std::vector<RecordedRequest> seen = hosts.Requests();
    // An answer is expected in both outcomes: the final 200, or the redirect that was refused.
    ASSERT_TRUE(r.response.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error->Message();
      EXPECT_EQ(r.response->status, 200);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].target, c.followed_to);
      // The slash after the host matters: api + ":8443/v1/b" starts with api but not with api +
      // "/", so another port does not pass for the same origin.
      const bool same_origin = c.followed_to.starts_with(api + "/");
      // The bearer token may go along only to the same origin, even when the other host is
      // trusted.
      EXPECT_EQ(seen[1].HasHeader("Authorization"), same_origin);
      // 307 and 308 repeat the request with its body, whereas the 303 row turns the POST into a
      // request without one, so an empty body is expected there and for the GET rows.
      const bool keeps_body = c.status == 307 || c.status == 308;
      EXPECT_EQ(seen[1].body, keeps_body && c.body ? *c.body : "");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->Message(), c.error);
      // The redirect answer itself comes back, its status on the error.
      EXPECT_EQ(r.response->status, c.status);
      EXPECT_EQ(StatusCodeOf(*r.error), c.status);
      // A single recorded request shows that the refused target was not contacted at all.
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace xrm
