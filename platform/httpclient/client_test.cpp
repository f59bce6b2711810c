/*
 * Exercises the HTTP client end to end against live fake servers. Typically a test gives a
 * FakeServer a handler that picks the answer from the recorded request, builds a client through
 * MakeClient and calls Do. It then checks both sides: the result handed to the caller and what the
 * server saw arrive. A server's record grows over its whole life, so tests with several calls read
 * back() for the latest request or compare counts. Options such as redirects, limits, cookies and
 * TLS roots belong to a client, so a test that varies them builds one client for each setting.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/httpclient/httpclient.h"
#include "platform/httpclient/testing/fake_server.h"

namespace brenvix::httpclient {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;

// Builds a client or records a test failure. EXPECT is used because gtest's ASSERT macros return
// without a value and so do not compile in a function that returns one.
std::shared_ptr<Client> MakeClient(ClientOptions o = {}) {
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Leaves the status at the FakeResponse default, which the first test pins to 200.
FakeResponse Ok(std::string body = "ok") {
  FakeResponse r;
  r.body = std::move(body);
  return r;
}

TEST(HttpClientTest, SendsExactlyTheGivenHeadersAndPath) {
  FakeServer server([](const RecordedRequest&) { return Ok(); });
  auto client = MakeClient();
  Request req;
  // The dot segments and "%20" are there because libcurl by default collapses "/a/../b/./c" to
  // "/b/c" before sending.
  req.url = server.BaseUrl() + "/v1/a/../b/./c?x=1&y=%20";
  // An empty value needs its own care: in a libcurl header list "Name:" removes a header, and only
  // "Name;" sends it empty.
  req.headers.Add("X-Empty", "");
  req.headers.Add("X-Multi", "one");
  req.headers.Add("X-Multi", "two");
  auto resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  // The target must arrive byte for byte, since a path that was normalised on the way could name
  // another resource or break a signature made over it.
  EXPECT_EQ(r.target, "/v1/a/../b/./c?x=1&y=%20");
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_FALSE(r.HasHeader("Expect"));
  ASSERT_TRUE(r.HasHeader("X-Empty"));
  EXPECT_EQ(r.Header("X-Empty"), "");
  // Repeated names stay separate lines in the order they were added; they are not merged into
  // "one, two".
  EXPECT_EQ(r.HeaderValues("X-Multi"), (std::vector<std::string>{"one", "two"}));
}

TEST(HttpClientTest, BodiesGoOutWithTheirExactSize) {
  FakeServer server([](const RecordedRequest&) { return Ok(); });
  auto client = MakeClient();
  // One request and the length header it should produce. An absent body and an empty one are
  // distinct inputs, hence the optional.
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_length;  // "" = header absent
  };
  // libcurl adds "Expect: 100-continue" only above a size threshold, so a seven-byte body alone
  // would say little about that header.
  std::string big(5000, 'x');
  // Whether a length of zero is announced depends on the method: PUT without a body sends
  // "Content-Length: 0", while DELETE without one sends no length at all. A DELETE that does carry
  // a body announces it like the others.
  std::vector<Case> cases = {
      {"POST", std::string("{\"a\":1}"), "7"},
      {"POST", big, "5000"},
      {"PUT", std::nullopt, "0"},
      {"PATCH", std::string(""), "0"},
      {"DELETE", std::nullopt, ""},
      {"DELETE", std::string("x"), "1"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server.BaseUrl() + "/p";
    req.body = c.body;
    auto resp = client->Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << c.method << ": " << resp.error().Message();
    // Calls run one after another, so the last recorded request belongs to this case.
    RecordedRequest r = server.Requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body.value_or(""));
    // Header gives "" for a missing header, which is how the DELETE row with an empty want_length
    // passes.
    EXPECT_EQ(r.Header("Content-Length"), c.want_length) << c.method;
    EXPECT_FALSE(r.HasHeader("Content-Type")) << c.method;
    EXPECT_FALSE(r.HasHeader("Expect")) << c.method;
    // A known size means the body goes out under Content-Length and never chunked.
    EXPECT_FALSE(r.HasHeader("Transfer-Encoding")) << c.method;
  }
}

TEST(HttpClientTest, HeaderValuesThatCouldSplitTheRequestAreRefused) {
  FakeServer server([](const RecordedRequest&) { return Ok(); });
  auto client = MakeClient();
  // The NUL case passes its length of 3, because the constructor from a plain literal would stop
  // at the NUL and leave just "a", a valid value.
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                          std::string("a\rb"), std::string("a\0b", 3)}) {
    Request req;
    req.url = server.BaseUrl() + "/";
    req.headers.Add("X-Value", bad);
    auto resp = client->Do(Context::Background(), req);
    ASSERT_FALSE(resp.has_value());
    // The text comes from ValidateHeader, so rewording it there breaks this check.
    EXPECT_NE(resp.error().Message().find("contains CR, LF or NUL"), std::string::npos);
  }
  // A space is not a token character, so here the name is refused although the value is fine.
  Request bad_name;
  bad_name.url = server.BaseUrl() + "/";
  bad_name.headers.Add("Bad Name", "x");
  EXPECT_FALSE(client->Do(Context::Background(), bad_name).has_value());
  // Covers all five calls above: the check has to come before anything is sent, not after a
  // partial write.
  EXPECT_EQ(server.RequestCount(), 0u);
}

// An HTTP error status is still an answer: Do reports failure for transport and policy problems,
// and a 503 comes back as an ordinary response with its headers and body.
TEST(HttpClientTest, ReturnsStatusHeadersAndBodyOfAnyAnswer) {
  FakeServer server([](const RecordedRequest& r) {
    FakeResponse resp;
    if (r.Path() == "/nocontent") {
      resp.status = 204;
    } else {
      resp.status = 503;
      // The two names differ in case on purpose. Lookups fold case, so asking for "SET-THING" must
      // find both, in arrival order.
      resp.headers = {{"Set-Thing", "a"}, {"set-thing", "b"}, {"Content-Type", "text/plain"}};
      resp.body = "down";
    }
    return resp;
  });
  auto client = MakeClient();
  auto resp = client->Do(Context::Background(), Request{.url = server.BaseUrl() + "/x"});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "down");
  EXPECT_EQ(resp->headers.Values("SET-THING"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp->headers.Get("content-type"), "text/plain");
  // The version is the bare number, without the "HTTP/" prefix.
  EXPECT_EQ(resp->http_version, "1.1");
  // A 204 carries no body by definition, so the call has to finish without waiting for more bytes
  // and give an empty string.
  auto empty = client->Do(Context::Background(), Request{.url = server.BaseUrl() + "/nocontent"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
}

// Calls are sequential, so one connection is enough if it is kept open between them. A client that
// closed it or opened a new one per call would push the count towards 5.
TEST(HttpClientTest, ReusesConnections) {
  FakeServer server([](const RecordedRequest&) { return Ok(); });
  auto client = MakeClient();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client->Do(Context::Background(), Request{.url = server.BaseUrl() + "/"}));
  }
  EXPECT_EQ(server.ConnectionsAccepted(), 1);
}

// A reused connection that closes after reading a request, before any
// answer: libcurl sends the request again on a fresh connection. Without
// `resend_unanswered`, only an idempotent method goes twice.
TEST(HttpClientTest, ResendAfterAConnectionClosedBeforeAnyAnswer) {
  // The flag given to the client, and whether the server should see the request a second time.
  struct Case {
    std::string method;
    bool resend_unanswered;
    bool resent;
  };
  const std::vector<Case> cases = {
      {"GET", false, true},   {"PUT", false, true},    {"DELETE", false, true},
      {"POST", false, false}, {"PATCH", false, false}, {"POST", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.resend_unanswered ? " resending" : ""));
    std::mutex mu;
    // Counts requests by connection. Map and server are both new for each case, so no count
    // carries over.
    std::map<int, int> per_connection;
    FakeServer server([&](const RecordedRequest& r) {
      // The lock covers the count, which handler calls for different connections share.
      std::lock_guard lock(mu);
      FakeResponse resp = Ok();
      // The second request on a connection is read, then the connection dropped.
      resp.drop = ++per_connection[r.connection] == 2;
      return resp;
    });
    auto client = MakeClient(ClientOptions{.resend_unanswered = c.resend_unanswered});
    // Warms up the connection. This request is number 1 on it and is answered; "/x" then becomes
    // number 2 and is dropped. A resend arrives as number 1 on a new connection and gets its
    // answer. Without the warm-up, "/x" would be number 1 and never be dropped.
    ASSERT_TRUE(client->Do(Context::Background(), Request{.url = server.BaseUrl() + "/warm"}));
    auto resp =
        client->Do(Context::Background(),
                   Request{.method = c.method, .url = server.BaseUrl() + "/x", .body = "{}"});
    std::size_t sent = 0;
    // Adds the comparison as 0 or 1, which leaves "/warm" out of the count.
    for (const RecordedRequest& r : server.Requests()) sent += r.Path() == "/x";
    if (c.resent) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(sent, 2u);
    } else {
      ASSERT_FALSE(resp.has_value());
      // ErrNoAnswer lets a caller tell this case apart and decide about repeating a POST, which
      // the server may already have acted on.
      EXPECT_TRUE(resp.error().Is(ErrNoAnswer())) << resp.error().Message();
      EXPECT_EQ(sent, 1u);
    }
  }
}

TEST(HttpClientTest, ServesManyThreadsAtOnce) {
  // Echoing the target makes each answer unique, so a response delivered to the wrong thread fails
  // the comparison below.
  FakeServer server([](const RecordedRequest& r) { return Ok(r.target); });
  auto client = MakeClient();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client->Do(Context::Background(), Request{.url = server.BaseUrl() + path});
        // Threads only count successes and the check waits until all have joined: 8 threads with
        // 10 calls each give 80.
        if (resp && resp->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

// Sends the same headers through a redirect within one server and through one to a second server.
// Both servers are alive at once, so they cannot share an origin.
TEST(HttpClientTest, RedirectsKeepCredentialsOnlyOnTheSameOrigin) {
  FakeServer other([](const RecordedRequest&) { return Ok("other"); });
  FakeServer server([&](const RecordedRequest& r) {
    FakeResponse resp;
    if (r.Path() == "/same") {
      resp.status = 302;
      // A relative Location is resolved against the URL of the request that was redirected.
      resp.headers = {{"Location", "/final"}};
    } else if (r.Path() == "/away") {
      resp.status = 307;
      resp.headers = {{"Location", other.BaseUrl() + "/landed"}};
    } else {
      resp.body = "final";
    }
    return resp;
  });
  ClientOptions opts;
  // Names the headers to be stripped when the origin changes. Matching must ignore case, since the
  // request below spells one of them in lower case.
  opts.credential_headers = {"Authorization", "X-BVX-Token", "X-BVX-Workload-Role"};
  auto client = MakeClient(opts);
  Request req;
  req.headers.Add("Authorization", "Bearer secret");
  req.headers.Add("x-bvx-token", "tok");
  req.headers.Add("X-BVX-Workload-Role", "role");
  req.headers.Add("X-Plain", "kept");

  req.url = server.BaseUrl() + "/same";
  auto same = client->Do(Context::Background(), req);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(same->body, "final");
  // The response carries the URL that finally answered, not the one first asked for.
  EXPECT_EQ(same->url, server.BaseUrl() + "/final");
  RecordedRequest followed = server.Requests().back();
  EXPECT_EQ(followed.Header("Authorization"), "Bearer secret");
  EXPECT_EQ(followed.Header("X-BVX-Token"), "tok");

  // The same request object goes out again, so its four headers must have survived the first call
  // unchanged.
  req.url = server.BaseUrl() + "/away";
  req.method = "POST";
  req.body = "payload";
  auto away = client->Do(Context::Background(), req);
  ASSERT_TRUE(away.has_value()) << away.error().Message();
  EXPECT_EQ(away->body, "other");
  ASSERT_EQ(other.RequestCount(), 1u);
  RecordedRequest landed = other.Requests()[0];
  EXPECT_FALSE(landed.HasHeader("Authorization"));
  EXPECT_FALSE(landed.HasHeader("X-BVX-Token"));
  EXPECT_FALSE(landed.HasHeader("X-BVX-Workload-Role"));
  // Only the listed credential headers are held back; an ordinary header still crosses to the
  // other origin.
  EXPECT_EQ(landed.Header("X-Plain"), "kept");
  // 307 keeps the method and the body.
  EXPECT_EQ(landed.method, "POST");
  EXPECT_EQ(landed.body, "payload");
}

// After a 303 the next request is a GET, and the body goes together with the header that described
// it.
TEST(HttpClientTest, SeeOtherTurnsPostIntoGetWithoutBody) {
  FakeServer server([](const RecordedRequest& r) {
    FakeResponse resp;
    if (r.Path() == "/form") {
      resp.status = 303;
      resp.headers = {{"Location", "/result"}};
    }
    return resp;
  });
  auto client = MakeClient();
  Request req{.method = "POST", .url = server.BaseUrl() + "/form"};
  req.headers.Add("Content-Type", "application/json");
  req.body = "{}";
  ASSERT_TRUE(client->Do(Context::Background(), req));
  RecordedRequest r = server.Requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.Path(), "/result");
  EXPECT_EQ(r.body, "");
  // Left in place, Content-Type would describe a body that is no longer sent.
  EXPECT_FALSE(r.HasHeader("Content-Type"));
}

TEST(HttpClientTest, RedirectLimitsAndPolicy) {
  FakeServer server([](const RecordedRequest&) {
    FakeResponse resp;
    resp.status = 302;
    resp.headers = {{"Location", "/loop"}};
    return resp;
  });
  ClientOptions opts;
  // The limit counts redirects followed, not requests: the first request plus 3 followed ones make
  // the 4 checked below. The fourth redirect answer is then an error.
  opts.max_redirects = 3;
  auto looping = MakeClient(opts);
  auto resp = looping->Do(Context::Background(), Request{.url = server.BaseUrl() + "/loop"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrTooManyRedirects()));
  EXPECT_EQ(server.RequestCount(), 4u);

  FakeServer elsewhere([](const RecordedRequest&) { return Ok(); });
  FakeServer bouncer([&](const RecordedRequest& r) {
    FakeResponse resp;
    resp.status = 307;
    // Chains two hops: "/in" leads to "/out" on the same server, and "/out" leads to the other
    // server.
    resp.headers = {{"Location", r.Path() == "/out" ? elsewhere.BaseUrl() + "/x" : "/out"}};
    return resp;
  });
  // Under kSameOrigin the first hop is followed and the second is not. Stopping there is no error:
  // the caller gets the 307 itself, unlike a run into max_redirects, which fails the call.
  auto same_origin = MakeClient(ClientOptions{.redirects = RedirectPolicy::kSameOrigin});
  auto kept = same_origin->Do(
      Context::Background(),
      Request{.method = "POST", .url = bouncer.BaseUrl() + "/in", .body = std::string("secret")});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 307);
  EXPECT_EQ(bouncer.RequestCount(), 2u);  // /in, then /out on the same origin
  // The POST body must not have reached the other origin.
  EXPECT_EQ(elsewhere.RequestCount(), 0u);

  auto none = MakeClient(ClientOptions{.redirects = RedirectPolicy::kNone});
  // With kNone even a same-origin redirect comes back untouched, so the caller can read Location
  // and decide.
  auto raw = none->Do(Context::Background(), Request{.url = server.BaseUrl() + "/loop"});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->headers.Get("Location"), "/loop");
}

TEST(HttpClientTest, RedirectCheckSeesTheNextRequestAndMayRefuse) {
  FakeServer server([](const RecordedRequest& r) {
    FakeResponse resp;
    if (r.Path() == "/see-other" || r.Path() == "/temporary") {
      resp.status = r.Path() == "/see-other" ? 303 : 307;
      resp.headers = {{"Location", "/next"}};
      resp.body = "moved";
    }
    return resp;
  });
  // Copies of what the callback was given, kept so they can be checked once Do has returned.
  struct Seen {
    std::string method;
    std::optional<std::string> body;
    std::string url;
    std::string origin_path;
    std::string target_path;
  };
  std::vector<Seen> seen;
  ClientOptions opts;
  // Runs before a redirect is followed. The first argument is the request as it would go out,
  // after any change of method or body; the other two are the parsed URLs it leaves and goes to.
  // An empty Status lets it proceed, an error stops it.
  opts.check_redirect = [&](const Request& next, const UrlParts& origin,
                            const UrlParts& target) -> Status {
    seen.push_back({next.method, next.body, next.url, origin.path, target.path});
    if (next.body) return Failf("no body may follow");
    return {};
  };
  auto client = MakeClient(opts);

  // 303 turns the POST into a GET without body: asked as such, followed.
  auto followed = client->Do(Context::Background(), Request{.method = "POST",
                                                            .url = server.BaseUrl() + "/see-other",
                                                            .body = std::string("secret")});
  ASSERT_TRUE(followed.has_value());
  // The 200 comes from "/next", so the hop really was made.
  EXPECT_EQ(followed->status, 200);
  EXPECT_FALSE(followed->redirect_refused);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_FALSE(seen[0].body);
  EXPECT_EQ(seen[0].url, server.BaseUrl() + "/next");
  EXPECT_EQ(seen[0].origin_path, "/see-other");
  EXPECT_EQ(seen[0].target_path, "/next");

  // 307 keeps the body: refused, the redirect answer comes back with why.
  auto refused = client->Do(Context::Background(), Request{.method = "POST",
                                                           .url = server.BaseUrl() + "/temporary",
                                                           .body = std::string("secret")});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 307);
  EXPECT_EQ(refused->body, "moved");
  // A refusal does not fail the call; it travels beside the redirect answer. ASSERT guards the
  // dereference on the next line.
  ASSERT_TRUE(refused->redirect_refused);
  EXPECT_EQ(refused->redirect_refused->Message(), "no body may follow");
  ASSERT_EQ(seen.size(), 2u);
  // The callback is asked before the refusal, so the second entry exists although that request was
  // never sent.
  EXPECT_EQ(seen[1].body, std::optional<std::string>("secret"));
  EXPECT_EQ(server.RequestCount(), 3u);  // /see-other, /next, /temporary
}

TEST(HttpClientTest, TimeLimitsAndCancellation) {
  FakeServer server([](const RecordedRequest&) {
    FakeResponse r = Ok();
    // Each answer takes 3 seconds, far beyond every limit used below, so no call here can succeed
    // by being quick.
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  auto client = MakeClient(ClientOptions{.timeout = std::chrono::milliseconds(150)});
  // Times the whole sequence. The four waits should come to about 150 + 100 + 100 + 100 = 450 ms.
  // The bound of 2500 ms checked later is below a single 3000 ms answer, so one call that sat out
  // the delay would break it.
  auto start = std::chrono::steady_clock::now();
  auto timed = client->Do(Context::Background(), Request{.url = server.BaseUrl() + "/"});
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(ErrTimeout())) << timed.error().Message();

  // The request's own limit replaces the client's.
  auto longer = MakeClient(ClientOptions{.timeout = std::chrono::seconds(30)});
  // 100 ms against the client's 30 seconds: had the client's limit applied, the server would have
  // answered first and the call would have succeeded.
  auto own = longer->Do(Context::Background(), Request{.url = server.BaseUrl() + "/",
                                                       .timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(own.error().Is(ErrTimeout()));

  // A context deadline shorter than the limit ends the call with its error.
  CancelFunc cancel_deadline;
  Context dl = Context::Background().WithTimeout(std::chrono::milliseconds(100), &cancel_deadline);
  auto by_deadline = longer->Do(dl, Request{.url = server.BaseUrl() + "/"});
  ASSERT_FALSE(by_deadline.has_value());
  // The error says which clock ran out: a context deadline is reported as such and not as
  // ErrTimeout, even though both end the transfer the same way.
  EXPECT_TRUE(by_deadline.error().Is(ErrContextDeadlineExceeded()))
      << by_deadline.error().Message();

  // Cancellation from another thread wakes the transfer at once.
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto cancelled = longer->Do(ctx, Request{.url = server.BaseUrl() + "/"});
  // Joined before the assertions because a failing ASSERT returns at once, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(ErrContextCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // An ended context sends nothing.
  std::size_t before = server.RequestCount();
  // Reuses the context cancelled above. The call must fail before a request goes out, so the
  // server's count stays put.
  EXPECT_FALSE(longer->Do(ctx, Request{.url = server.BaseUrl() + "/"}).has_value());
  EXPECT_EQ(server.RequestCount(), before);
}

TEST(HttpClientTest, BodyCap) {
  // The body is 100000 bytes, which the caps below are chosen around.
  FakeServer server([](const RecordedRequest&) { return Ok(std::string(100000, 'b')); });
  auto client = MakeClient(ClientOptions{.max_body_bytes = 1000});
  auto resp = client->Do(Context::Background(), Request{.url = server.BaseUrl() + "/"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrBodyTooLarge()));
  // The cap is inclusive: a body of exactly 100000 bytes passes.
  auto exact = MakeClient(ClientOptions{.max_body_bytes = 100000});
  EXPECT_TRUE(exact->Do(Context::Background(), Request{.url = server.BaseUrl() + "/"}));

  // A request's own cap is the smaller of its own and the client's.
  for (std::size_t own : {std::size_t{99999}, std::size_t{1000}}) {
    auto capped = exact->Do(Context::Background(),
                            Request{.url = server.BaseUrl() + "/", .max_body_bytes = own});
    ASSERT_FALSE(capped.has_value()) << own;
    EXPECT_TRUE(capped.error().Is(ErrBodyTooLarge()));
  }
  EXPECT_TRUE(exact->Do(Context::Background(),
                        Request{.url = server.BaseUrl() + "/", .max_body_bytes = 100000}));
  // A request cannot raise the client's cap: the smaller of 100000 and 1000 applies, so the body
  // is refused.
  EXPECT_FALSE(client->Do(Context::Background(),
                          Request{.url = server.BaseUrl() + "/", .max_body_bytes = 100000}));
}

TEST(HttpClientTest, ConnectionFailureAndBadInput) {
  auto client = MakeClient();
  int port = 0;
  {
    // Gets a port that was just in use: the server is destroyed at the end of the block, leaving
    // nothing to accept the connection.
    FakeServer gone([](const RecordedRequest&) { return Ok(); });
    port = gone.port();
  }
  auto refused = client->Do(Context::Background(),
                            Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(refused.has_value());
  // Errors open with the method in "Get" form and the quoted URL, so a log line shows which call
  // failed.
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"http://127.0.0.1:"))
      << refused.error().Message();
  EXPECT_FALSE(client->Do(Context::Background(), Request{.url = "ftp://127.0.0.1/"}));
  EXPECT_FALSE(client->Do(Context::Background(), Request{.url = "not a url"}));
  EXPECT_FALSE(client->Do(Context::Background(), Request{.method = "get", .url = "http://x/"}));
  auto dropped = [] {
    FakeResponse r;
    r.drop = true;
    return r;
  };
  // Drops every request, so a resend could not rescue the call either.
  FakeServer dropping([&](const RecordedRequest&) { return dropped(); });
  EXPECT_FALSE(client->Do(Context::Background(), Request{.url = dropping.BaseUrl() + "/"}));
}

TEST(HttpClientTest, CookiesWhenAsked) {
  FakeServer server([](const RecordedRequest& r) {
    FakeResponse resp;
    if (r.Path() == "/set") resp.headers = {{"Set-Cookie", "session=abc; Path=/"}};
    return resp;
  });
  auto jar = MakeClient(ClientOptions{.cookies = true});
  ASSERT_TRUE(jar->Do(Context::Background(), Request{.url = server.BaseUrl() + "/set"}));
  ASSERT_TRUE(jar->Do(Context::Background(), Request{.url = server.BaseUrl() + "/next"}));
  // Just the name and value go back; attributes such as Path steer the jar and are not sent.
  EXPECT_EQ(server.Requests().back().Header("Cookie"), "session=abc");

  // A client without the option must forget the cookie between calls, and must not see the one
  // held by the other client.
  auto plain = MakeClient();
  ASSERT_TRUE(plain->Do(Context::Background(), Request{.url = server.BaseUrl() + "/set"}));
  ASSERT_TRUE(plain->Do(Context::Background(), Request{.url = server.BaseUrl() + "/next"}));
  EXPECT_FALSE(server.Requests().back().HasHeader("Cookie"));
}

// Gives each test a new identity and a TLS server using it, so the recorded handshakes start
// empty.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  // Must stay above the server: members are initialised in declaration order and the server is
  // built from this identity.
  testing::TlsIdentity identity_ = testing::MakeSelfSignedIdentity();
  FakeServer server_{[](const RecordedRequest&) { return Ok("secure"); }, identity_};
};

TEST_F(HttpClientTlsTest, TrustsExactlyTheGivenRoots) {
  // The certificate is self-signed, so no system root vouches for it and the handshake fails.
  auto system_roots = MakeClient();
  EXPECT_FALSE(system_roots->Do(Context::Background(), Request{.url = server_.BaseUrl() + "/"}));

  // A self-signed certificate is its own root, so passing it as the CA is enough.
  auto pinned = MakeClient(ClientOptions{.ca_pem = identity_.cert_pem});
  auto resp = pinned->Do(Context::Background(), Request{.url = server_.BaseUrl() + "/"});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "secure");

  // A second identity from the same generator has its own key, so trusting it must not extend to
  // this server.
  auto other_root = MakeClient(ClientOptions{.ca_pem = testing::MakeSelfSignedIdentity().cert_pem});
  EXPECT_FALSE(other_root->Do(Context::Background(), Request{.url = server_.BaseUrl() + "/"}));

  // With verification off the same server is accepted without any root being given.
  auto insecure = MakeClient(ClientOptions{.insecure_skip_verify = true});
  EXPECT_TRUE(insecure->Do(Context::Background(), Request{.url = server_.BaseUrl() + "/"}));
}

// Inspects what the client offered in the TLS handshake through ALPN, not which protocol was then
// spoken.
TEST_F(HttpClientTlsTest, OffersHttp2OnlyWhenAsked) {
  auto h2 = MakeClient(ClientOptions{.ca_pem = identity_.cert_pem});
  ASSERT_TRUE(h2->Do(Context::Background(), Request{.url = server_.BaseUrl() + "/"}));
  auto h1 = MakeClient(ClientOptions{.ca_pem = identity_.cert_pem, .http2 = false});
  ASSERT_TRUE(h1->Do(Context::Background(), Request{.url = server_.BaseUrl() + "/"}));
  auto offers = server_.AlpnOffers();
  // Two clients share no connection, so there are two handshakes in call order: entry 0 from the
  // default client, entry 1 from the one with http2 off.
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_NE(std::find(offers[0].begin(), offers[0].end(), "h2"), offers[0].end());
  EXPECT_EQ(std::find(offers[1].begin(), offers[1].end(), "h2"), offers[1].end());
}

}  // namespace
}  // namespace brenvix::httpclient
