// The login relay against a fake issue-token endpoint.
#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "platform/httpclient/testing/fake_server.h"
#include "token-issuer/conjur/relay_client.h"
#include "token-issuer/conjur/service.h"
#include "token-issuer/conjur/testing_fakes.h"
#include "token-issuer/servertools/testing/capture_log.h"

namespace brenvix::conjur {
namespace {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using servertools::testing::CaptureLog;
using testing::FakeFetchers;
using testing::FakeMapper;

constexpr std::string_view kAPIKey = "bvxkey_v1_SECRETKEYMATERIAL\n";
constexpr std::string_view kJWT = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJjaSJ9.SIGNATUREPART";
constexpr std::string_view kIssued = "issued.access.TOKENVALUE";

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResolvedConjurIdentity app{
        product_.BaseUrl() + "/api", "team-a", "conn/one", "reader", "app@corp", false};
    ResolvedConjurIdentity plain{product_.BaseUrl(), "team-b", "ci", "", "ci", false};
    ResolvedConjurIdentity stub{product_.BaseUrl(), "team-a", "conn", "", "stubbed", true};
    mapper_->identities = {{"host/app", app}, {"host/ci", plain}, {"host/stub", stub}};
    SetAnswer(FakeResponse::Json(200, std::string("{\"token\":\"") + std::string(kIssued) + "\"}"));
  }

  void SetAnswer(FakeResponse r) {
    product_.SetHandler([r](const RecordedRequest&) { return r; });
  }

  std::shared_ptr<Service> Make(std::vector<ServiceOption> options = {}) {
    options.insert(options.begin(), WithLogger(log_.Logger()));
    auto s = NewService(Context::Background(), fetchers_.Get(), mapper_, std::move(options));
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }

  static cs::AuthenticateRequestObject APIKeyLogin(std::string login, std::string_view key,
                                                   std::optional<std::string> accept = {}) {
    cs::AuthenticateRequestObject r;
    r.Account = "myorg";
    r.Login = std::move(login);
    r.Params.AcceptEncoding = std::move(accept);
    r.ContentType = "text/plain";
    r.Body = [key = std::string(key)]() -> Result<std::string> { return key; };
    return r;
  }
  static cs::AuthenticateJWTRequestObject JWTLogin(std::string login, std::string_view jwt) {
    cs::AuthenticateJWTRequestObject r;
    r.ServiceId = "gitlab";
    r.Account = "myorg";
    r.Login = std::move(login);
    auto body =
        std::make_shared<tokenissuer::api::conjur_models::AuthenticateJWTFormdataRequestBody>();
    body->Jwt = std::string(jwt);
    r.Body = body;
    return r;
  }

  cs::Answer Login(Service& s, const cs::AuthenticateRequestObject& r) {
    auto got = s.Authenticate(Context::Background(), r);
    if (!got) return {500, {}, "plain: " + got.error().Message()};
    return (*got)->VisitAuthenticateResponse();
  }
  cs::Answer Login(Service& s, const cs::AuthenticateJWTRequestObject& r) {
    auto got = s.AuthenticateJWT(Context::Background(), r);
    if (!got) return {500, {}, "plain: " + got.error().Message()};
    return (*got)->VisitAuthenticateJWTResponse();
  }

  void ExpectNoCredentialLogged() {
    for (const auto& r : log_.Records()) {
      std::string line = r.message;
      for (const auto& a : r.attrs) {
        if (auto t = r.Text(a.key)) line += " " + *t;
      }
      for (std::string_view secret :
           {std::string_view("SECRETKEYMATERIAL"), std::string_view("SIGNATUREPART"),
            std::string_view("TOKENVALUE"), std::string_view(stub_token_)}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  FakeServer product_{[](const RecordedRequest&) { return FakeResponse{}; }};
  CaptureLog log_;
  std::shared_ptr<FakeMapper> mapper_ = std::make_shared<FakeMapper>();
  FakeFetchers fetchers_;
  std::string stub_token_ = "U1RVQlRPS0VOU1RVQlRPS0VOU1RVQlRPS0VO";
};

TEST_F(LoginTest, APIKeyIsRelayedByteForByteInTheIssueTokenShape) {
  auto s = Make();
  auto a = Login(*s, APIKeyLogin("host/app", kAPIKey));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "text/plain");
  EXPECT_EQ(a.body, kIssued);

  auto requests = product_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/teams/team-a/workloads/conn%2Fone/issue_token");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ(r.body,
            "{\"api_key\":\"bvxkey_v1_SECRETKEYMATERIAL\\n\",\"credential_type\":\"api_key\","
            "\"role_hint\":\"reader\"}");
  std::lock_guard lock(mapper_->mu);
  ASSERT_EQ(mapper_->identity_requests.size(), 1u);
  EXPECT_EQ(mapper_->identity_requests[0].Account, "myorg");
  EXPECT_EQ(mapper_->identity_requests[0].ServiceID, "");
  EXPECT_EQ(mapper_->identity_requests[0].Login, "host/app");
}

TEST_F(LoginTest, JWTIsRelayedWithoutARoleHintWhenNoneIsMapped) {
  auto s = Make();
  auto a = Login(*s, JWTLogin("host/ci", kJWT));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, kIssued);
  auto requests = product_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/teams/team-b/workloads/ci/issue_token");
  EXPECT_EQ(requests[0].body,
            "{\"credential_type\":\"jwt\",\"jwt\":\"" + std::string(kJWT) + "\"}");
  std::lock_guard lock(mapper_->mu);
  EXPECT_EQ(mapper_->identity_requests[0].ServiceID, "gitlab");
  ExpectNoCredentialLogged();
}

TEST_F(LoginTest, Base64AnswerOnRequest) {
  auto s = Make();
  for (std::string accept : {"base64", "BASE64"}) {
    auto a = Login(*s, APIKeyLogin("host/app", kAPIKey, accept));
    EXPECT_EQ(a.body, base64::Encode(kIssued, base64::kStd)) << accept;
  }
  EXPECT_EQ(wrapBVXAT("abc", std::nullopt), "abc");
  EXPECT_EQ(wrapBVXAT("abc", std::string("gzip")), "abc");
}

TEST_F(LoginTest, MissingCredentialsAnswer6004WithoutRelaying) {
  auto s = Make();
  auto no_reader = APIKeyLogin("host/app", kAPIKey);
  no_reader.Body = nullptr;
  auto failing_reader = APIKeyLogin("host/app", kAPIKey);
  failing_reader.Body = []() -> Result<std::string> {
    return Fail(Error("http: request body too large"));
  };
  const std::string k6004 = "{\"code\":6004,\"error\":\"request body is required\"}\n";
  for (const auto& r : {no_reader, failing_reader, APIKeyLogin("host/app", "")}) {
    auto a = Login(*s, r);
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.body, k6004);
  }
  auto jwt = Login(*s, JWTLogin("host/ci", ""));
  EXPECT_EQ(jwt.status, 422);
  EXPECT_EQ(jwt.body, k6004);
  auto no_form = JWTLogin("host/ci", kJWT);
  no_form.Body = nullptr;
  EXPECT_EQ(Login(*s, no_form).status, 422);
  EXPECT_EQ(product_.RequestCount(), 0u);
  EXPECT_EQ(log_.WithMessage("no request body in request").size(), 1u);
  EXPECT_EQ(log_.WithMessage("failed to read request body").size(), 1u);
  EXPECT_EQ(log_.WithMessage("no API key in request").size(), 1u);
}

TEST_F(LoginTest, UnmappedLoginAnswersTheMappersCode) {
  auto s = Make();
  auto a = Login(*s, APIKeyLogin("host/unknown", kAPIKey));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, "{\"code\":6005,\"error\":\"no matching pattern found\"}\n");
  auto lines = log_.WithMessage("failed to resolve Conjur identity");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("identity"), "host/unknown");
  EXPECT_EQ(product_.RequestCount(), 0u);
}

TEST_F(LoginTest, RefusalsOfTheEndpoint) {
  struct Case {
    std::string name;
    FakeResponse answer;
    int status;
    std::string body;
    std::string log_message;
    // "unexpected relay error": a part of its "error"; "relay error": its
    // "statusCode" and "code", and no "error".
    std::string log_contains;
    int log_status = 0;
    int log_code = 0;
  } cases[] = {
      {"401", FakeResponse::Json(401, "{\"code\":2104,\"error\":\"nope\"}"), 401,
       "{\"code\":401,\"error\":\"The API credentials provided are invalid.\"}\n", "", ""},
      {"403", FakeResponse::Json(403, "{}"), 401,
       "{\"code\":403,\"error\":\"User does not have permission for this query.\"}\n", "", ""},
      {"404", FakeResponse::Json(404, "{\"code\":2003,\"error\":\"workload not found\"}"), 404,
       "{\"code\":404,\"error\":\"Resource not found.\"}\n", "", ""},
      {"400 with body",
       FakeResponse::Json(400, "{\"code\":1002,\"error\":\"request validation failed\"}"), 401,
       "{\"code\":500,\"error\":\"Internal error during authentication.\"}\n", "relay error", "",
       400, 1002},
      // Failure bodies that echo the request must not carry the credential
      // into the log.
      {"400 echoing the request",
       FakeResponse::Json(400, "{\"code\":1002,\"error\":\"bad request: api_key=" +
                                   std::string(kAPIKey.substr(0, 27)) +
                                   " jwt=" + std::string(kJWT) + "\"}"),
       401, "{\"code\":500,\"error\":\"Internal error during authentication.\"}\n", "relay error",
       "", 400, 1002},
      {"502 raw", FakeResponse{502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"},
       401, "{\"code\":500,\"error\":\"Internal error during authentication.\"}\n", "relay error",
       "", 502, 0},
      {"502 echoing the request",
       FakeResponse{502,
                    {{"Content-Type", "text/plain"}},
                    "upstream refused " + std::string(kAPIKey) + std::string(kJWT)},
       401, "{\"code\":500,\"error\":\"Internal error during authentication.\"}\n", "relay error",
       "", 502, 0},
      {"503 json ignored", FakeResponse::Json(503, "{\"code\":2001,\"error\":\"busy\"}"), 401,
       "{\"code\":500,\"error\":\"Internal error during authentication.\"}\n", "relay error", "",
       503, 0},
      {"empty token", FakeResponse::Json(200, "{\"token\":\"\"}"), 401,
       "{\"code\":500,\"error\":\"Internal error during authentication.\"}\n",
       "unexpected relay error", "empty token in response"},
      {"token as text", FakeResponse{200, {{"Content-Type", "text/plain"}}, "{\"token\":\"x\"}"},
       401, "{\"code\":500,\"error\":\"Internal error during authentication.\"}\n",
       "unexpected relay error", "empty token in response"},
  };
  auto s = Make();
  for (const Case& c : cases) {
    SetAnswer(c.answer);
    log_.Clear();
    for (bool jwt : {false, true}) {
      auto a =
          jwt ? Login(*s, JWTLogin("host/ci", kJWT)) : Login(*s, APIKeyLogin("host/ci", kAPIKey));
      EXPECT_EQ(a.status, c.status) << c.name;
      EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    if (c.log_message.empty()) {
      EXPECT_TRUE(log_.WithMessage("relay error").empty()) << c.name;
      EXPECT_TRUE(log_.WithMessage("unexpected relay error").empty()) << c.name;
    } else {
      auto lines = log_.WithMessage(c.log_message);
      ASSERT_EQ(lines.size(), 2u) << c.name;
      if (c.log_message == "relay error") {
        EXPECT_EQ(lines[0].level, logging::Level::kWarn) << c.name;
        EXPECT_EQ(lines[0].Int("statusCode"), c.log_status) << c.name;
        EXPECT_EQ(lines[0].Int("code"), c.log_code) << c.name;
        EXPECT_FALSE(lines[0].Text("error")) << c.name;
      } else {
        EXPECT_EQ(lines[0].level, logging::Level::kError) << c.name;
        EXPECT_NE(lines[0].Text("error").value_or("").find(c.log_contains), std::string::npos)
            << c.name << ": " << lines[0].Text("error").value_or("");
      }
    }
    ExpectNoCredentialLogged();
  }
}

TEST_F(LoginTest, UnreachableEndpoint) {
  ResolvedConjurIdentity gone{"http://127.0.0.1:1", "t", "c", "", "gone", false};
  mapper_->identities["host/gone"] = gone;
  auto s = Make();
  auto a = Login(*s, APIKeyLogin("host/gone", kAPIKey));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "{\"code\":500,\"error\":\"Internal error during authentication.\"}\n");
  auto lines = log_.WithMessage("unexpected relay error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].Text("error").value_or("").starts_with("relay request to http://127.0.0.1:1: "));
  ExpectNoCredentialLogged();
}

TEST_F(LoginTest, StubAuthorization) {
  auto off = Make();
  auto refused = Login(*off, APIKeyLogin("host/stub", kAPIKey));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "{\"code\":6001,\"error\":\"internal error\"}\n");
  EXPECT_EQ(log_.WithMessage("stub authorization configured, but feature not enabled").size(), 1u);

  auto on = Make({WithStubAuthorizationEnabled(), WithStubToken(stub_token_)});
  EXPECT_EQ(Login(*on, APIKeyLogin("host/stub", kAPIKey)).body, stub_token_);
  EXPECT_EQ(Login(*on, JWTLogin("host/stub", kJWT)).body, stub_token_);
  EXPECT_EQ(Login(*on, APIKeyLogin("host/stub", kAPIKey, "base64")).body,
            base64::Encode(stub_token_, base64::kStd));
  // A credential is still required.
  EXPECT_EQ(Login(*on, APIKeyLogin("host/stub", "")).status, 422);
  EXPECT_EQ(product_.RequestCount(), 0u);
  ExpectNoCredentialLogged();

  // Without a configured stub token one is drawn: 36 characters of base64.
  auto drawn = Make({WithStubAuthorizationEnabled()});
  std::string token = Login(*drawn, APIKeyLogin("host/stub", kAPIKey)).body;
  EXPECT_EQ(token.size(), 36u);
  EXPECT_TRUE(base64::Decode(token, base64::kStd));
}

TEST(RelayClientTest, RefusesCredentialTypesItCannotRelay) {
  RelayClient c(DefaultRelayHTTPClient());
  ResolvedConjurIdentity id{"http://127.0.0.1:1", "t", "c", "", "", false};
  auto got = c.IssueToken(Context::Background(), id, "aws_iam", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unsupported credential type: \"aws_iam\"");
  RelayError e{403, 7, "m"};
  EXPECT_EQ(e.Error(), "relay error (HTTP 403, code 7): m");
  EXPECT_TRUE(e.IsForbidden());
  EXPECT_FALSE(e.IsUnauthorized());
  Error as_error = e.AsError();
  const RelayError* back = as_error.As<RelayError>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Code, 7);
}

}  // namespace
}  // namespace brenvix::conjur
