// The router and strict adapters of the issue-token operation and its
// answer objects.
#include "token-issuer/api/server/server.h"

#include <gtest/gtest.h>

#include "token-issuer/api/server/testing/exchange.h"

namespace brenvix::tokenissuer::api::server {
namespace {

using testing::Serve;
using testing::TestRequest;

// Answers from a script and records what it was given.
class ScriptedIssuer : public StrictServerInterface {
 public:
  // Must be set before a request gets this far, since calling an empty std::function throws. Tests
  // whose request should stop earlier can leave it empty.
  std::function<Result<IssueBVXTokenResponsePtr>()> answer;
  // Stays empty until the first call and then holds the latest request, so an empty value proves
  // that the handler was not reached.
  std::optional<IssueBVXTokenRequestObject> seen;
  std::string seen_request_id;

  Result<IssueBVXTokenResponsePtr> IssueBVXToken(const Context& ctx,
                                                 const IssueBVXTokenRequestObject& req) override {
    // Copies the names but shares the decoded body through its pointer, so the body can still be
    // examined after the exchange is gone.
    seen = req;
    if (const std::string* id = ctx.ValueAs<std::string>("x-request-id")) seen_request_id = *id;
    return answer();
  }
};

// The test and the registered route share one issuer, so a test can change the script after
// Register and the next request follows it.
class StrictHandlerTest : public ::testing::Test {
 protected:
  // Passes default route options: no base path, no handler middlewares and no error handler. The
  // request validator is not installed, so only the adapters check the request.
  void Register(std::vector<StrictMiddlewareFunc> middlewares = {}) {
    http::RouterGroup group = router_.Group("");
    RegisterHandlersWithOptions(group, NewStrictHandler(issuer_, std::move(middlewares)), {});
  }

  testing::Served Post(std::string target, std::string body) {
    TestRequest r;
    r.target = std::move(target);
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    // The id travels in the context, as a std::string because the issuer looks it up by that type.
    r.ctx = Context::Background().WithValue("x-request-id", std::string("rid-1"));
    return Serve(router_, r);
  }

  http::Router router_;
  std::shared_ptr<ScriptedIssuer> issuer_ = std::make_shared<ScriptedIssuer>();
};

TEST_F(StrictHandlerTest, TheSuccessAnswerCarriesTokenRequestIdAndLineFeed) {
  issuer_->answer = []() -> Result<IssueBVXTokenResponsePtr> {
    auto ok = std::make_unique<IssueBVXToken200JSONResponse>();
    ok->Body.token = "a.b.c";
    // The adapter does not copy the id from the context into the answer; the implementation fills
    // it in, as this script does.
    ok->Headers.RequestId = "rid-1";
    return ok;
  };
  Register();
  // The body spells the member "JWT" and adds an unknown "other"; the decoder has to accept both.
  auto got = Post("/v1/teams/team/workloads/conn/issue_token",
                  R"({"credential_type":"jwt","JWT":"tok","role_hint":"r","other":1})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.headers.Get("request-id"), "rid-1");
  EXPECT_EQ(got.body, "{\"token\":\"a.b.c\"}\n");

  // The checks below dereference seen, so the test must stop here if the handler was never called.
  ASSERT_TRUE(issuer_->seen);
  EXPECT_EQ(issuer_->seen->TeamName, "team");
  EXPECT_EQ(issuer_->seen->ConnectionName, "conn");
  // Member names match without regard to case when none matches exactly.
  EXPECT_EQ(issuer_->seen->Body->jwt, "tok");
  EXPECT_EQ(issuer_->seen->Body->role_hint, "r");
  EXPECT_EQ(issuer_->seen_request_id, "rid-1");
}

// Runs three outcomes through one route: an undecodable body, an error result and a null answer,
// swapping the script before the last.
TEST_F(StrictHandlerTest, FailuresOutsideTheAnswerObjects) {
  int calls = 0;
  issuer_->answer = [&]() -> Result<IssueBVXTokenResponsePtr> {
    ++calls;
    return Fail(Error("handler broke"));
  };
  Register();

  // A body the decoder cannot read never reaches the handler.
  auto got = Post("/v1/teams/team/workloads/conn/issue_token", R"({"credential_type":7})");
  // The number 7 stands where a string is needed, so decoding fails and the single attached error
  // comes from the decoder.
  EXPECT_EQ(got.status, 400);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(calls, 0);

  // This body decodes, so the scripted error comes back through the chain and is attached
  // unchanged with status 500.
  got = Post("/v1/teams/team/workloads/conn/issue_token", R"({"credential_type":"jwt"})");
  EXPECT_EQ(got.status, 500);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].Message(), "handler broke");

  // No answer object: nothing is written.
  issuer_->answer = []() -> Result<IssueBVXTokenResponsePtr> { return nullptr; };
  got = Post("/v1/teams/team/workloads/conn/issue_token", R"({"credential_type":"jwt"})");
  // Checked together with the empty error list, this separates a null answer from a failure, which
  // would attach an error.
  EXPECT_EQ(got.body, "");
  EXPECT_TRUE(got.errors.empty());
}

TEST_F(StrictHandlerTest, StrictMiddlewaresWrapWithTheLastOutermost) {
  std::vector<std::string> order;
  // Three nested functions: the outer one fixes the name, the middle one runs once while the chain
  // is built, and the inner one runs for each request.
  auto mw = [&order](std::string name) -> StrictMiddlewareFunc {
    return [&order, name](StrictHandlerFunc next, std::string_view op) -> StrictHandlerFunc {
      // The operation id is copied into a string, so the inner function does not depend on the
      // lifetime of the view it was given.
      return [&order, name, next, op = std::string(op)](http::Exchange& ex,
                                                        const IssueBVXTokenRequestObject& r) {
        order.push_back(name + ":" + op);
        return next(ex, r);
      };
    };
  };
  issuer_->answer = []() -> Result<IssueBVXTokenResponsePtr> { return nullptr; };
  Register({mw("first"), mw("second")});
  Post("/v1/teams/team/workloads/conn/issue_token", R"({"credential_type":"jwt"})");
  // "first" wraps the plain call and "second" wraps "first", so a request enters "second" before
  // "first".
  EXPECT_EQ(order, (std::vector<std::string>{"second:IssueBVXToken", "first:IssueBVXToken"}));
}

TEST(WrapperTest, BindingUnescapesOnceMoreAndReportsMalformedValues) {
  // The plus sign becomes a blank and "%41" becomes "A".
  EXPECT_EQ(BindPathParameter("team_name", "a+b%41").value(), "a bA");
  EXPECT_EQ(BindPathParameter("team_name", "plain-name_1.x").value(), "plain-name_1.x");
  // Only one hex digit follows the percent sign, so the escape is incomplete.
  EXPECT_FALSE(BindPathParameter("team_name", "bad%4"));

  // The router has decoded "%25zz" to "%zz", which does not bind; without
  // an error handler of its own the route answers {"msg": ...}.
  http::Router router;
  http::RouterGroup group = router.Group("");
  auto issuer = std::make_shared<ScriptedIssuer>();
  RegisterHandlersWithOptions(group, NewStrictHandler(issuer, {}), {});
  TestRequest r;
  // The request needs no body, because binding fails before the strict adapter would read one.
  r.target = "/v1/teams/%25zz/workloads/conn/issue_token";
  auto got = Serve(router, r);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(
      got.body,
      R"({"msg":"Invalid format for parameter team_name: error unescaping path parameter 'team_name': invalid URL escape \"%zz\""})");
  EXPECT_FALSE(issuer->seen);
}

TEST(WrapperTest, HandlerMiddlewaresStopTheRouteWhenTheyAbort) {
  http::Router router;
  http::RouterGroup group = router.Group("");
  auto issuer = std::make_shared<ScriptedIssuer>();
  issuer->answer = []() -> Result<IssueBVXTokenResponsePtr> { return nullptr; };
  RouterServerOptions opts;
  opts.BaseURL = "/base";
  // The middleware sets the status itself; the wrapper only sees that the chain was aborted and
  // returns.
  opts.Middlewares = {[](http::Exchange& ex) { ex.AbortWithStatus(403); }};
  RegisterHandlersWithOptions(group, NewStrictHandler(issuer, {}), opts);
  TestRequest r;
  // The path starts with the base URL, which registration puts in front of the fixed route path.
  r.target = "/base/v1/teams/t/workloads/c/issue_token";
  r.body = R"({"credential_type":"jwt"})";
  EXPECT_EQ(Serve(router, r).status, 403);
  EXPECT_FALSE(issuer->seen);
}

TEST(RequestObjectTest, ValidateAnswersTheBodyCheckAs1002) {
  IssueBVXTokenRequestObject req{"t", "c", std::make_shared<models::IssueRequest>()};
  // Kept as a pointer to non-const, so the test can still edit the object that the request sees as
  // const.
  auto body = std::make_shared<models::IssueRequest>();
  body->credential_type = "jwt";
  body->jwt = "";
  req.Body = body;
  auto answer = req.Validate();
  ASSERT_TRUE(answer);
  models::Answer a = answer->VisitIssueBVXTokenResponse();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            "{\"code\":1002,\"error\":\"request validation failed\",\"error_cause\":[{\"error\":"
            "\"missing JWT for credential type 'jwt'\",\"location_type\":\"body\"}]}\n");
  // Changes the same object that req.Body points to, so the second Validate sees the new value
  // without another assignment.
  body->jwt = "x";
  EXPECT_EQ(req.Validate(), nullptr);
}

}  // namespace
}  // namespace brenvix::tokenissuer::api::server
