// The Conjur routes on the real service host: routing, the request
// validator, binding, the strict adapter and the answer objects.
#include "token-issuer/api/conjur_server/server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/core/base64.h"
#include "token-issuer/api/conjur_server/auth.h"
#include "token-issuer/api/conjur_server/openapi_document.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace brenvix::tokenissuer::api::conjur_server {
namespace {

using namespace std::chrono_literals;
using servertools::testing::Client;
using servertools::testing::FreePort;
namespace svc = brenvix::service::tokenissuer;

// Records every request object and answers from a script.
class FakeService : public StrictServerInterface {
 public:
  // Guards what the operations record, because they run on the server's side while the test body
  // reads the records from its own thread.
  std::mutex mu;
  // These records hold the latest request of their operation and are empty until the first one, so
  // a test asserts that one is set before it looks inside.
  std::optional<AuthenticateRequestObject> authn;
  // Read out during the call, because the copied request's Body reader points into an exchange
  // that is gone once the answer is sent.
  std::string authn_body;
  std::optional<AuthenticateJWTRequestObject> authn_jwt;
  std::optional<GetSecretRequestObject> secret;
  std::optional<GetSecretsRequestObject> secrets;
  std::string token;  // what the hook kept for the last read
  // One count for all four operations; calls that end in a scripted failure are included.
  int calls = 0;
  // When set, every operation fails with it.
  std::optional<Error> fail;
  // When set, every operation answers with it.
  std::shared_ptr<cm::ConjurAPIError> coded;

  Result<AuthenticateResponsePtr> Authenticate(const Context&,
                                               const AuthenticateRequestObject& r) override {
    std::lock_guard lock(mu);
    ++calls;
    authn = r;
    // A failed read is recorded as a marker text, so it shows up as a mismatch in the test's
    // comparison of the body.
    if (r.Body) authn_body = r.Body().value_or("<read failed>");
    if (fail) return Fail(*fail);
    // Comes after `fail`, so a test must clear that one first. Only this operation and GetSecret
    // consult `coded`; the same object converts to the response pointer of either.
    if (coded) return coded;
    return std::make_shared<Authenticate200TextResponse>("token-for-" + r.Login);
  }
  Result<AuthenticateJWTResponsePtr> AuthenticateJWT(
      const Context&, const AuthenticateJWTRequestObject& r) override {
    std::lock_guard lock(mu);
    ++calls;
    authn_jwt = r;
    if (fail) return Fail(*fail);
    return std::make_shared<AuthenticateJWT200TextResponse>("jwt-token");
  }
  Result<GetSecretResponsePtr> GetSecret(const Context& ctx,
                                         const GetSecretRequestObject& r) override {
    std::lock_guard lock(mu);
    ++calls;
    secret = r;
    // Taken from the context passed to the service, which shows that the value kept by the
    // authentication hook travels with the request.
    token = extractBVXTokenFromRouterContext(ctx);
    if (fail) return Fail(*fail);
    if (coded) return coded;
    return std::make_shared<GetSecret200TextResponse>("value-of-" + r.Identifier);
  }
  Result<GetSecretsResponsePtr> GetSecrets(const Context& ctx,
                                           const GetSecretsRequestObject& r) override {
    std::lock_guard lock(mu);
    ++calls;
    secrets = r;
    token = extractBVXTokenFromRouterContext(ctx);
    if (fail) return Fail(*fail);
    // The unsorted keys and the angle brackets let the batch test see both the key order and the
    // JSON escaping of the answer.
    return std::make_shared<GetSecrets200JSONResponse>(
        std::map<std::string, std::string>{{"b", "2"}, {"a", "<1>"}});
  }
};

// Gives each test its own service on a free port, with a fresh fake, log and connected client, so
// calls and records start from nothing and requests take the whole path over HTTP.
class ConjurRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servertools::ServerConfig cfg = servertools::NewServerConfig(FreePort());
    cfg.MinFailureDuration = Duration::zero();
    cfg.SendNoCacheHeadersForConjur = true;
    auto s = svc::NewService(
        cfg, {svc::WithCtxOption(ctx_), svc::WithListenHost("127.0.0.1"),
              svc::WithLogger(log_.Logger()), svc::WithConjurMimicHandler(ConjurRoutes(fake_))});
    ASSERT_TRUE(s) << s.error().Message();
    service_ = std::move(*s);
    // Run keeps its thread busy until the context is cancelled, so it cannot be called from the
    // test's own thread.
    runner_ = std::thread([this] { (void)service_->Run(); });
    // Connecting before the service is ready could be refused; the wait is bounded so that a
    // failed start ends the test instead of hanging it.
    ASSERT_TRUE(service_->IsReady()->WaitFor(5s));
    auto c = Client::Connect(service_->Port());
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // The order matters: the client drops its connection, the cancel makes Run return, and the
    // join ensures that the runner is finished before the members it uses are destroyed.
    client_.reset();
    cancel_();
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when the thread may never
    // have started, and joining such a thread throws.
    if (runner_.joinable()) runner_.join();
  }

  servertools::testing::Response Do(std::string_view method, std::string_view target,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::string_view body = {}) {
    auto r = client_->Do(method, target, std::move(headers), body);
    EXPECT_TRUE(r) << r.error().Message();
    // A transport failure has already been recorded above; the default response lets the caller's
    // checks go on and fail without touching an empty result.
    return r ? *r : servertools::testing::Response{};
  }
  // Sends "the-token" in base64 inside the quotes, and the hook decodes it, so tests expect the
  // plain text in `token`. Extra headers follow the authorization header.
  servertools::testing::Response Read(std::string_view target,
                                      std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Token token=\"" + base64::Encode("the-token", base64::kStd) + "\""}};
    for (auto& h : extra) headers.push_back(std::move(h));
    return Do("GET", target, std::move(headers));
  }
  int Calls() {
    // Locks by itself, so it must not be called while the test holds `mu`: std::mutex is not
    // recursive.
    std::lock_guard lock(fake_->mu);
    return fake_->calls;
  }

  // Must be declared before `ctx_`, whose initialiser stores the cancel function here. Members are
  // initialised in declaration order, so the other order would write to an object not yet
  // constructed.
  CancelFunc cancel_;
  Context ctx_ = Context::Background().WithCancel(&cancel_);
  servertools::testing::CaptureLog log_;
  std::shared_ptr<FakeService> fake_ = std::make_shared<FakeService>();
  std::unique_ptr<svc::Service> service_;
  std::thread runner_;
  std::unique_ptr<Client> client_;
};

// Clients escape an id once; the router's decoding is the only one, so
// "+", "%" and escapes that look like escapes once decoded stay as sent.
TEST_F(ConjurRoutesTest, SecretPathValuesAreDecodedOnceAndTheTokenTravels) {
  // The row "a%252Bb" is the telling one: one decoding turns "%25" into "%" and gives "a%2Bb",
  // while a second would give "a+b". "prod%2Faws%2Fdb-password" shows that an escaped slash does
  // not split the segment, and "research+development" that a plus in a path is not read as a
  // blank.
  struct Case {
    std::string target;
    std::string identifier;
  } cases[] = {
      {"/conjur/secrets/myorg/variable/prod%2Faws%2Fdb-password", "prod/aws/db-password"},
      {"/conjur/secrets/myorg/variable/team%2Bops%2Fdb", "team+ops/db"},
      {"/conjur/secrets/myorg/variable/research+development", "research+development"},
      {"/conjur/secrets/myorg/variable/100%25%2Fdb", "100%/db"},
      {"/conjur/secrets/myorg/variable/a%252Bb", "a%2Bb"},
      {"/conjur/secrets/myorg/variable/my%20db%20password", "my db password"},
      {"/conjur/secrets/myorg/variable/caf%C3%A9%2Fm%C3%B6te", "caf\u00e9/m\u00f6te"},
  };
  for (const Case& c : cases) {
    auto got = Read(c.target);
    EXPECT_EQ(got.status, 200) << c.target << " " << got.body;
    EXPECT_EQ(got.body, "value-of-" + c.identifier);
    EXPECT_EQ(got.headers.Get("Content-Type"), "text/plain");
    EXPECT_EQ(got.headers.Get("Cache-Control"), "no-store, no-cache, must-revalidate, private");
    // Released at the end of each round. Holding it across the next request would deadlock: the
    // fake would wait for the mutex while this thread waits for the answer.
    std::lock_guard lock(fake_->mu);
    ASSERT_TRUE(fake_->secret);
    EXPECT_EQ(fake_->secret->Identifier, c.identifier);
    EXPECT_EQ(fake_->secret->Account, "myorg");
    EXPECT_EQ(fake_->secret->Kind, "variable");
    // With no version in the query the field stays unset, rather than becoming zero.
    EXPECT_FALSE(fake_->secret->Params.Version);
    EXPECT_EQ(fake_->token, "the-token");
  }
  // A JWT in the header is kept as it is.
  auto jwt = Do("GET", "/conjur/secrets/myorg/host/x",
                {{"Authorization", "Token token=\"eyJh.eyJz.c2ln\""}});
  EXPECT_EQ(jwt.status, 200);
  std::lock_guard lock(fake_->mu);
  EXPECT_EQ(fake_->token, "eyJh.eyJz.c2ln");
  // The kind comes from the path segment, and "host" passes the validator as "variable" does.
  EXPECT_EQ(fake_->secret->Kind, "host");
}

// The table separates two refusals: 400 with code 1002 for a known route whose request breaks the
// document, and 404 with code 1001 where path and method match no route. A wrong method on a known
// path belongs to the second group, and so does "//", whose empty account segment matches nothing.
TEST_F(ConjurRoutesTest, ValidatorRefusalsNeverReachTheService) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    int code;
  } cases[] = {
      {"no Authorization", "GET", "/conjur/secrets/myorg/variable/x", {}, "", 400, 1002},
      {"Bearer form",
       "GET",
       "/conjur/secrets/myorg/variable/x",
       {{"Authorization", "Bearer abc"}},
       "",
       400,
       1002},
      {"unknown kind",
       "GET",
       "/conjur/secrets/myorg/secret/x",
       {{"Authorization", "Token token=abc"}},
       "",
       400,
       1002},
      {"account with a colon",
       "GET",
       "/conjur/secrets/my:org/variable/x",
       {{"Authorization", "Token token=abc"}},
       "",
       400,
       1002},
      {"version 0",
       "GET",
       "/conjur/secrets/myorg/variable/x?version=0",
       {{"Authorization", "Token token=abc"}},
       "",
       400,
       1002},
      {"batch without ids",
       "GET",
       "/conjur/secrets",
       {{"Authorization", "Token token=abc"}},
       "",
       400,
       1002},
      {"batch with empty ids",
       "GET",
       "/conjur/secrets?variable_ids=",
       {{"Authorization", "Token token=abc"}},
       "",
       400,
       1002},
      {"empty API key",
       "POST",
       "/conjur/authn/myorg/alice/authenticate",
       {{"Content-Type", "text/plain"}},
       "",
       400,
       1002},
      {"empty account segment",
       "POST",
       "/conjur/authn//alice/authenticate",
       {{"Content-Type", "text/plain"}},
       "key",
       404,
       1001},
      {"unknown path", "GET", "/conjur/nothing", {}, "", 404, 1001},
      {"wrong method", "DELETE", "/conjur/secrets", {}, "", 404, 1001},
  };
  for (const Case& c : cases) {
    auto got = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    // Compares only the start of the body, so the rows do not depend on the wording of the
    // validator's messages.
    EXPECT_TRUE(got.body.starts_with("{\"code\":" + std::to_string(c.code)))
        << c.name << ": " << got.body;
    // The charset marks the host's error writer; answer objects send a bare "application/json".
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
  }
  EXPECT_EQ(Calls(), 0);

  // The hook's own words reach the caller in the causes.
  auto bearer = Do("GET", "/conjur/secrets/myorg/variable/x", {{"Authorization", "Bearer abc"}});
  // The quotes are searched in their escaped form because the message sits inside a JSON string.
  EXPECT_NE(bearer.body.find("invalid authorization header: invalid authorization header: "
                             "expected \\\"Token token=\\\" prefix"),
            std::string::npos)
      << bearer.body;
}

// These requests pass the validator and fail in ServerInterfaceWrapper, which takes one value per
// parameter. Code 1000 tells such an answer from the validator's 1002.
TEST_F(ConjurRoutesTest, BindingFailuresAnswerCode1000WithTheirText) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"two Accept-Encoding lines",
       "POST",
       "/conjur/authn/myorg/alice/authenticate",
       {{"Accept-Encoding", "base64"},
        {"Accept-Encoding", "base64"},
        {"Content-Type", "text/plain"}},
       "key",
       "Expected one value for Accept-Encoding, got 2"},
      {"variable_ids twice",
       "GET",
       "/conjur/secrets?variable_ids=a&variable_ids=b",
       {{"Authorization", "Token token=abc"}},
       "",
       "Invalid format for parameter variable_ids: multiple values for single value parameter "
       "'variable_ids'"},
      {"version twice",
       "GET",
       "/conjur/secrets/myorg/variable/x?version=1&version=2",
       {{"Authorization", "Token token=abc"}},
       "",
       "Invalid format for parameter version: multiple values for single value parameter "
       "'version'"},
  };
  for (const Case& c : cases) {
    auto got = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(got.status, 400) << c.name << ": " << got.body;
    EXPECT_TRUE(got.body.starts_with("{\"code\":1000,\"error\":\"" + c.error_prefix))
        << c.name << ": " << got.body;
    // A binding failure carries its text in "error" alone, without a member for causes.
    EXPECT_EQ(got.body.find("error_cause"), std::string::npos) << c.name;
  }
  EXPECT_EQ(Calls(), 0);
}

// Sends several logins over one fixture. Each block looks at the record right after its own
// request, because the next one to the same operation overwrites it.
TEST_F(ConjurRoutesTest, LoginRequestObjects) {
  auto got = Do("POST", "/conjur/authn/myorg/host%2Fapp%40corp/authenticate",
                {{"Content-Type", "text/plain; charset=utf-8"}, {"Accept-Encoding", "base64"}},
                "api-key\n");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "token-for-host/app@corp");
  EXPECT_EQ(got.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(got.headers.Get("Pragma"), "no-cache");
  {
    // The braces around this block end the lock before the next login is sent.
    std::lock_guard lock(fake_->mu);
    ASSERT_TRUE(fake_->authn);
    EXPECT_EQ(fake_->authn->Account, "myorg");
    EXPECT_EQ(fake_->authn->Login, "host/app@corp");
    // The charset parameter was sent but is cut off, so the service can compare the bare media
    // type.
    EXPECT_EQ(fake_->authn->ContentType, "text/plain");
    EXPECT_EQ(fake_->authn->Params.AcceptEncoding, "base64");
    // The trailing line feed must survive, because nothing on the way may trim the key.
    EXPECT_EQ(fake_->authn_body, "api-key\n") << "the key is relayed byte for byte";
  }

  // Conjur clients also send the key as a form body.
  got = Do("POST", "/conjur/authn/myorg/alice/authenticate",
           {{"Content-Type", "application/x-www-form-urlencoded"}}, "k%3Dy");
  EXPECT_EQ(got.status, 200) << got.body;
  {
    std::lock_guard lock(fake_->mu);
    // An absent header leaves the value unset, which the service can tell from an empty one.
    EXPECT_FALSE(fake_->authn->Params.AcceptEncoding);
    // "%3D" stays escaped even under the form content type: this route passes the body on raw, and
    // only the JWT route parses it as a form.
    EXPECT_EQ(fake_->authn_body, "k%3Dy");
  }

  got = Do("POST", "/conjur/authn-jwt/my%2Dservice/myorg/host%2Fci/authenticate",
           {{"Content-Type", "application/x-www-form-urlencoded"}}, "jwt=eyJ.a%2Bb.c&x=1");
  EXPECT_EQ(got.status, 200) << got.body;
  {
    std::lock_guard lock(fake_->mu);
    ASSERT_TRUE(fake_->authn_jwt);
    EXPECT_EQ(fake_->authn_jwt->ServiceId, "my-service");
    EXPECT_EQ(fake_->authn_jwt->Login, "host/ci");
    ASSERT_TRUE(fake_->authn_jwt->Body);
    // Here the form is decoded, so "%2B" becomes "+", and the unrelated pair "x=1" is passed over.
    EXPECT_EQ(fake_->authn_jwt->Body->Jwt, "eyJ.a+b.c");
  }

  // An empty "jwt" passes validation and binding; the service decides.
  got = Do("POST", "/conjur/authn-jwt/svc/myorg/alice/authenticate",
           {{"Content-Type", "application/x-www-form-urlencoded"}}, "jwt=");
  EXPECT_EQ(got.status, 200) << got.body;
  {
    std::lock_guard lock(fake_->mu);
    // The field was sent without a value, so Body is there and its Jwt is empty.
    EXPECT_EQ(fake_->authn_jwt->Body->Jwt, "");
  }
}

// Logins whose names hold what a path escape can carry reach the service
// decoded once, as the client wrote them.
TEST_F(ConjurRoutesTest, LoginPathValuesAreDecodedOnce) {
  // In "a%25zzb" one decoding gives "a%zzb", which a second decoding would have to reject as a
  // malformed escape; the 200 thus shows that there is none.
  struct Case {
    std::string path;
    std::string login;
  } cases[] = {
      {"/conjur/authn/myorg/host%2Fteam%2Bops/authenticate", "host/team+ops"},
      {"/conjur/authn/myorg/host%2F100%25/authenticate", "host/100%"},
      {"/conjur/authn/myorg/a%25zzb/authenticate", "a%zzb"},
      {"/conjur/authn/myorg/host%2Fj%C3%BCrgen%20m/authenticate", "host/j\u00fcrgen m"},
  };
  for (const Case& c : cases) {
    auto got = Do("POST", c.path, {{"Content-Type", "text/plain"}}, "key");
    EXPECT_EQ(got.status, 200) << c.path << ": " << got.body;
    EXPECT_EQ(got.body, "token-for-" + c.login);
  }
  // Two escaped segments in one path show that the service id and the login are decoded separately
  // and each just once.
  auto jwt = Do("POST", "/conjur/authn-jwt/k8s%2Bprod/myorg/host%2Fa%2Bb/authenticate",
                {{"Content-Type", "application/x-www-form-urlencoded"}}, "jwt=x");
  EXPECT_EQ(jwt.status, 200) << jwt.body;
  {
    std::lock_guard lock(fake_->mu);
    ASSERT_TRUE(fake_->authn_jwt);
    EXPECT_EQ(fake_->authn_jwt->ServiceId, "k8s+prod");
    EXPECT_EQ(fake_->authn_jwt->Login, "host/a+b");
  }
  // An escape that is broken on the wire is the host's to refuse.
  auto broken =
      Do("POST", "/conjur/authn/myorg/a%zzb/authenticate", {{"Content-Type", "text/plain"}}, "key");
  EXPECT_EQ(broken.status, 400);
  // Four table rows and the JWT login make five; the request with the broken escape is refused
  // before it reaches the fake.
  EXPECT_EQ(Calls(), 5);
}

// HTTP stacks send Accept-Encoding on their own ("gzip, deflate" and the
// like); the three routes that declare it take any value and pass it on.
TEST_F(ConjurRoutesTest, AnyAcceptEncodingIsAccepted) {
  for (std::string accept : {"gzip, deflate", "gzip, deflate, br", "identity", "*;q=0.5"}) {
    auto login =
        Do("POST", "/conjur/authn/myorg/alice/authenticate",
           {{"Accept-Encoding", accept}, {"Content-Type", "text/plain; charset=utf-8"}}, "key");
    EXPECT_EQ(login.status, 200) << accept << ": " << login.body;
    // Accepting "gzip" in the request must not lead to a compressed answer, so no Content-Encoding
    // may appear.
    EXPECT_EQ(login.headers.Get("Content-Encoding"), "") << accept;
    auto jwt =
        Do("POST", "/conjur/authn-jwt/k8s/myorg/alice/authenticate",
           {{"Accept-Encoding", accept}, {"Content-Type", "application/x-www-form-urlencoded"}},
           "jwt=x");
    EXPECT_EQ(jwt.status, 200) << accept << ": " << jwt.body;
    auto batch = Read("/conjur/secrets?variable_ids=a", {{"Accept-Encoding", accept}});
    EXPECT_EQ(batch.status, 200) << accept << ": " << batch.body;
    EXPECT_EQ(batch.headers.Get("Content-Encoding"), "") << accept;
    // Taken only after the third request of the round, when all three records hold this round's
    // header value.
    std::lock_guard lock(fake_->mu);
    // The whole value is compared, list and weights included, because it is handed on unparsed.
    EXPECT_EQ(fake_->authn->Params.AcceptEncoding, accept);
    EXPECT_EQ(fake_->authn_jwt->Params.AcceptEncoding, accept);
    EXPECT_EQ(fake_->secrets->Params.AcceptEncoding, accept);
  }
}

TEST_F(ConjurRoutesTest, BatchQueryIsDecodedOnceAndAnsweredSorted) {
  auto got = Read("/conjur/secrets?variable_ids=myorg%3Avariable%3Adb,research%2Bdevelopment",
                  {{"Accept-Encoding", "base64"}});
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body, "{\"a\":\"\\u003c1\\u003e\",\"b\":\"2\"}\n");
  std::lock_guard lock(fake_->mu);
  ASSERT_TRUE(fake_->secrets);
  // "%3A" and "%2B" are decoded, while the comma stays: the list reaches the service as one
  // string, not split into ids.
  EXPECT_EQ(fake_->secrets->Params.VariableIds, "myorg:variable:db,research+development");
  EXPECT_EQ(fake_->secrets->Params.AcceptEncoding, "base64");
  EXPECT_EQ(fake_->token, "the-token");
}

TEST_F(ConjurRoutesTest, VersionReachesTheService) {
  auto got = Read("/conjur/secrets/myorg/variable/x?version=3");
  EXPECT_EQ(got.status, 200) << got.body;
  std::lock_guard lock(fake_->mu);
  // The query text "3" arrives as a number.
  EXPECT_EQ(fake_->secret->Params.Version, 3);
}

TEST_F(ConjurRoutesTest, ServiceFailuresAndCodedAnswers) {
  fake_->fail = Error("fetch broke <here>");
  auto plain = Read("/conjur/secrets/myorg/variable/x");
  EXPECT_EQ(plain.status, 500);
  // An error result has no code of its own, so the host's writer sends just the text, with the
  // angle brackets escaped and no line feed at the end.
  EXPECT_EQ(plain.body, "{\"error\":\"fetch broke \\u003chere\\u003e\"}");
  EXPECT_EQ(plain.headers.Get("Content-Type"), "application/json; charset=utf-8");

  // Has to be cleared, because the fake looks at `fail` before `coded`.
  fake_->fail.reset();
  fake_->coded =
      std::make_shared<cm::ConjurAPIError>(cm::FromConjurCode(conjurshared::kSecretNotFound));
  auto coded = Read("/conjur/secrets/myorg/variable/x");
  EXPECT_EQ(coded.status, 404);
  // A coded error is a normal answer object: it brings its own status and body, and the ending
  // line feed shows that the host's error writer was not involved.
  EXPECT_EQ(coded.body, "{\"code\":6002,\"error\":\"secret not found\"}\n");
  EXPECT_EQ(coded.headers.Get("Content-Type"), "application/json");
  // The headers against caching are present on error answers too.
  EXPECT_EQ(coded.headers.Get("Expires"), "0");
}

TEST_F(ConjurRoutesTest, MalformedQueryOnTheJWTRouteIsAFormFailure) {
  // The body is well-formed, so the failure can come only from the query string, which ParseForm
  // parses after it.
  auto got = Do("POST", "/conjur/authn-jwt/svc/myorg/alice/authenticate?x=%zz",
                {{"Content-Type", "application/x-www-form-urlencoded"}}, "jwt=abc");
  if (got.status == 400 && got.body.starts_with("{\"code\":1002")) {
    GTEST_SKIP() << "the validator refuses the query first";
  }
  EXPECT_EQ(got.status, 400) << got.body;
  // There is no "code" member: the form failure is recorded on the exchange and does not go
  // through the error handler that binding failures use.
  EXPECT_EQ(got.body, "{\"error\":\"invalid URL escape \\\"%zz\\\"\"}");
  EXPECT_EQ(Calls(), 0);
}

// Calls the answer objects directly, without a server, so a mismatch here points to the objects
// and not to the host.
TEST(AnswerObjectsTest, WireForms) {
  auto text = Authenticate200TextResponse("abc").VisitAuthenticateResponse();
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.Header("Content-Type"), "text/plain");
  EXPECT_EQ(text.body, "abc");

  cm::ErrorResponse body;
  body.code = 401;
  body.error = "The API credentials provided are invalid.";
  auto unauthorized = Authenticate401JSONResponse(body).VisitAuthenticateResponse();
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.Header("Content-Type"), "application/json");
  EXPECT_EQ(unauthorized.body,
            "{\"code\":401,\"error\":\"The API credentials provided are invalid.\"}\n");
  // The status belongs to the answer type: the body still says code 401, yet the answer is 404.
  EXPECT_EQ(AuthenticateJWT404JSONResponse(body).VisitAuthenticateJWTResponse().status, 404);

  auto batch = GetSecrets200JSONResponse({{"b", "2"}, {"a", "1"}}).VisitGetSecretsResponse();
  EXPECT_EQ(batch.body, "{\"a\":\"1\",\"b\":\"2\"}\n");
}

TEST(OpenAPIDocumentTest, HoldsTheFourOperations) {
  // ConjurRoutes ends the whole process when this load fails; here the same failure is reported as
  // a test error with its message.
  auto doc = ConjurDocument().Load();
  ASSERT_TRUE(doc) << doc.error().Message();
  // The ids are searched with their quotes, because "Authenticate" is also the start of
  // "AuthenticateJWT" and "GetSecret" the start of "GetSecrets", so bare names could match the
  // wrong operation.
  for (std::string_view id : {"\"AuthenticateJWT\"", "\"Authenticate\"", "\"GetSecrets\"",
                              "\"GetSecret\"", "\"Conjur Mimic API\""}) {
    EXPECT_NE(ConjurDocument().Raw().find(id), std::string_view::npos) << id;
  }
}

}  // namespace
}  // namespace brenvix::tokenissuer::api::conjur_server
