// The issue-token document and its validator, with the exact error bodies.
#include "token-issuer/api/routes/validator.h"

#include <gtest/gtest.h>

#include "platform/openapi/errors.h"
#include "token-issuer/api/server/openapi_document.h"
#include "token-issuer/api/server/server.h"
#include "token-issuer/api/server/testing/exchange.h"
#include "token-issuer/servertools/middleware.h"

namespace brenvix::tokenissuer::api::server {
namespace {

using routes::ErrCausesFromRequestErr;
using routes::GetErrorCauses;
using routes::kUserDataKey;
using routes::RequestValidator;
using routes::RouterContextFrom;
using routes::ValidationOptions;
using testing::Serve;
using testing::TestRequest;

// Pins the parts of the embedded document that the routes and the exact error texts in the later
// tests depend on.
TEST(IssueTokenDocumentTest, DescribesTheIssueTokenOperation) {
  auto doc = IssueTokenDocument().Load();
  // The document is dereferenced from here on, so a load failure has to end the test, with its
  // message shown.
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ((*doc)->openapi(), "3.0.3");
  EXPECT_EQ((*doc)->title(), "Token Issuer Service API");
  EXPECT_EQ((*doc)->version(), "1.0.0");
  // With no document-wide security requirement, the issue-token tests below can run without an
  // authentication hook.
  EXPECT_TRUE((*doc)->security().empty());
  // Besides fixing the count, this protects the index on the next line; the operation count below
  // does the same.
  ASSERT_EQ((*doc)->paths().size(), 1u);
  const openapi::PathItem& item = (*doc)->paths()[0];
  // The document writes parameters in braces where the router path uses colons. Both have to
  // describe the same path, or requests on the route would find no operation.
  EXPECT_EQ(item.path, "/v1/teams/{team_name}/workloads/{connection_name}/issue_token");
  ASSERT_EQ(item.operations.size(), 1u);
  const openapi::Operation& op = item.operations[0];
  EXPECT_EQ(op.method, "POST");
  // The same text as kIssueBVXTokenOperationID, which the strict middlewares receive.
  EXPECT_EQ(op.operation_id, "IssueBVXToken");
  ASSERT_EQ(op.parameters.size(), 2u);
  // Both path parameters share one set of limits, so a name of 255 characters fits and one of 256
  // is refused.
  for (const openapi::Parameter* p : op.parameters) {
    EXPECT_EQ(p->in, openapi::ParameterIn::kPath);
    EXPECT_EQ(p->schema->min_length, 1u);
    EXPECT_EQ(p->schema->max_length, 255u);
    // Word characters, hyphen and dot are allowed from start to end, so "conn_1.x" matches and "my
    // team" does not because of the blank.
    EXPECT_EQ(p->schema->pattern, R"(^[\w\-_.]+$)");
  }
  ASSERT_TRUE(op.request_body && op.request_body->required);
  const openapi::Schema* req = op.request_body->Find("application/json")->schema;
  // Only the type is required. The document does not tie a type to its credential member, so
  // {"credential_type":"jwt"} passes validation without a jwt.
  EXPECT_EQ(req->required, std::vector<std::string>{"credential_type"});
  // The list is compared as text because the validator quotes it in its error message, where
  // spacing and order show.
  EXPECT_EQ(req->properties.at("credential_type")->enum_text, R"(["jwt","api_key","aws_iam"])");
  const openapi::Schema* aws = req->properties.at("aws_signed_request");
  EXPECT_EQ(aws->required, (std::vector<std::string>{"body", "headers", "method"}));
}

// Inserts both values as they are; a case that needs an escape writes it itself, as in
// "my%20team".
std::string IssuePath(std::string_view team, std::string_view conn) {
  return fmt::format("/v1/teams/{}/workloads/{}/issue_token", team, conn);
}

const std::vector<std::pair<std::string, std::string>> kJSON = {
    {"Content-Type", "application/json"}};

// Puts the validator in front of a small handler that records what reaches it, so a test can check
// both the answer and whether the handler ran.
class IssueTokenValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opts = std::make_shared<ValidationOptions>();
    // Needed by the cases that expect several causes in one answer; without it the validator stops
    // at the first failure.
    opts->Options.multi_error = true;
    // The order of the two steps matters: the team name is lower-cased first, so the validator and
    // the handler both see the changed value. Only team_name is listed, so the connection name
    // keeps its case.
    http::RouterGroup group =
        router_.Group("", {servertools::LowercasePathParamsMiddleware({"team_name"}),
                           RequestValidator(IssueTokenDocument().Loaded(), opts)});
    group.POST(kIssueBVXTokenPath, [this](http::Exchange& ex) {
      ++reached_;
      seen_team_ = std::string(ex.Param("team_name"));
      // The validator has read the body by now, so this second read shows that it is still there
      // in full for the handler.
      seen_body_ = std::string(*ex.request().ReadBody());
      ex.Data(200, "text/plain", "reached");
    });
  }

  // Passing nullopt sends no body at all, which is not the same as an empty string.
  testing::Served Post(std::string target, std::optional<std::string> body,
                       std::vector<std::pair<std::string, std::string>> headers = kJSON) {
    TestRequest r;
    r.target = std::move(target);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return Serve(router_, r);
  }

  http::Router router_;
  int reached_ = 0;
  std::string seen_team_;
  std::string seen_body_;
};

TEST_F(IssueTokenValidationTest, FailuresAreAnsweredWithExactBodies) {
  // A valid body, used where the path or the Content-Type is the only thing wrong, so that exactly
  // one cause is expected.
  const std::string jwt_body = R"({"credential_type":"jwt","jwt":"x"})";
  // Path causes come before body causes. In the last case a 256-character team name, a blank in
  // the connection name, the type "oauth" and the number 5 as role_hint give four causes in that
  // order. Inside a body, a bad member can precede a missing one, as the empty jwt does.
  struct Case {
    std::string name, target;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The whole answer is compared as text, so member order, escaping and the order of causes are
    // all part of what is checked.
    std::string want;
  } cases
      [] =
          {
              {"256-character team name", IssuePath(std::string(256, 'a'), "conn"), jwt_body, kJSON,
               R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"maximum string length is 255","location":"team_name","location_type":"path_param"}]})"},
              {"blank in a path value", IssuePath("my%20team", "conn"), jwt_body, kJSON,
               R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"string doesn't match the regular expression \"^[\\w\\-_.]+$\"","location":"team_name","location_type":"path_param"}]})"},
              {"unknown credential type", IssuePath("team", "conn"),
               R"({"credential_type":"oauth"})", kJSON,
               R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"value is not one of the allowed values [\"jwt\",\"api_key\",\"aws_iam\"]","location":"RequestBody.credential_type","location_type":"body"}]})"},
              {"missing type, empty jwt", IssuePath("team", "conn"), R"({"jwt":""})", kJSON,
               R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"minimum string length is 1","location":"RequestBody.jwt","location_type":"body"},{"error":"property \"credential_type\" is missing","location":"RequestBody.credential_type","location_type":"body"}]})"},
              {"no body", IssuePath("team", "conn"), std::nullopt, kJSON,
               R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"request body has an error: value is required but missing","location_type":"body"}]})"},
              {"wrong Content-Type",
               IssuePath("team", "conn"),
               jwt_body,
               {{"Content-Type", "text/plain"}},
               R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"request body has an error: header Content-Type has unexpected value \"text/plain\"","location_type":"body"}]})"},
              {"malformed JSON", IssuePath("team", "conn"), R"({"credential_type":)", kJSON,
               R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"request body has an error: failed to decode request body: body is not valid JSON","location_type":"body"}]})"},
              {"body of the wrong type", IssuePath("team", "conn"), R"(["jwt"])", kJSON,
               R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"value must be an object","location":"RequestBody","location_type":"body"}]})"},
              {"nested member", IssuePath("team", "conn"),
               R"({"credential_type":"aws_iam","aws_signed_request":{"body":"","headers":"h","method":"GET"}})",
               kJSON,
               R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"value is not one of the allowed values [\"POST\"]","location":"RequestBody.aws_signed_request.method","location_type":"body"}]})"},
              {"several failures at once", IssuePath(std::string(256, 'b'), "my%20conn"), R"({"credential_type":"oauth","role_hint":5})", kJSON, R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"maximum string length is 255","location":"team_name","location_type":"path_param"},{"error":"string doesn't match the regular expression \"^[\\w\\-_.]+$\"","location":"connection_name","location_type":"path_param"},{"error":"value is not one of the allowed values [\"jwt\",\"api_key\",\"aws_iam\"]","location":"RequestBody.credential_type","location_type":"body"},{"error":"value must be a string","location":"RequestBody.role_hint","location_type":"body"}]})"},
          };
  // The case name is added to each check, because the loop runs on after a failed expectation and
  // the output must tell which case it was.
  for (const Case& c : cases) {
    auto got = Post(c.target, c.body, c.headers);
    EXPECT_EQ(got.status, 400) << c.name;
    // The validator's answers name a charset, unlike the answer objects of the strict adapter,
    // which send plain "application/json".
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(got.body, c.want) << c.name;
  }
  // Checked once after the loop: a single case slipping through to the handler would make the
  // count nonzero.
  EXPECT_EQ(reached_, 0);
}

TEST_F(IssueTokenValidationTest, ValidRequestsReachTheHandlerWithTheirBody) {
  // The smallest body the document accepts. Whether the type has its credential is left to a later
  // check.
  const std::string only_type = R"({"credential_type":"jwt"})";
  // "Team-A" should arrive as "team-a"; the connection name holds an underscore, a digit and a
  // dot, all allowed by the pattern.
  auto got = Post(IssuePath("Team-A", "conn_1.x"), only_type);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(seen_body_, only_type);  // the handler reads the body again from the start
  EXPECT_EQ(seen_team_, "team-a");

  // Undeclared members pass; a charset parameter is fine.
  got = Post(IssuePath("team", "conn"), R"({"credential_type":"api_key","api_key":"k","JWT":""})",
             {{"Content-Type", "application/json; charset=utf-8"}});
  // Member names are matched exactly here, so "JWT" is undeclared and its empty string is not held
  // to the minimum length that fails an empty "jwt".
  EXPECT_EQ(got.status, 200) << got.body;
  // Both requests of this test got through, counted on the one fixture.
  EXPECT_EQ(reached_, 2);
}

TEST_F(IssueTokenValidationTest, ValidationSeesTheLowerCasedTeamName) {
  // "İ" is outside the name pattern; lower-cased it is "i", which is what the
  // validator checks and the handler gets.
  auto got = Post(IssuePath("%C4%B0", "conn"), R"({"credential_type":"jwt"})");
  // The bytes C4 B0 are the UTF-8 form of that letter, so the router decodes them before the
  // lower-casing step runs.
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(seen_team_, "i");
  // The connection name is not lower-cased, so the same text fails there.
  got = Post(IssuePath("team", "%C4%B0"), R"({"credential_type":"jwt"})");
  EXPECT_EQ(got.status, 400);
}

TEST_F(IssueTokenValidationTest, BodyBeyondTheLimitIs413) {
  TestRequest r;
  r.target = IssuePath("team", "conn");
  r.headers = kJSON;
  // The JSON is well formed and would pass validation; at 134 bytes it is only its size that
  // breaks the limit of 16 set below.
  r.body = R"({"credential_type":"jwt","jwt":")" + std::string(100, 'x') + "\"}";
  r.body_limit = 16;
  auto got = Serve(router_, r);
  // A body over the limit is kept apart from a failed validation: its own status and code, and no
  // list of causes.
  EXPECT_EQ(got.status, 413);
  EXPECT_EQ(got.body, R"({"code":1004,"error":"request body too large"})");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reached_, 0);
}

TEST(RequestValidatorTest, AnOperationTheDocumentLacksIs404) {
  http::Router router;
  // No options are passed, so this test also covers the validator's defaults.
  http::RouterGroup group = router.Group("", {RequestValidator(IssueTokenDocument().Loaded())});
  // The router knows this path and the document does not, so the 404 comes from the validator and
  // not from routing.
  group.POST("/v1/other", [](http::Exchange& ex) { ex.Data(200, "text/plain", "reached"); });
  TestRequest r;
  r.target = "/v1/other";
  auto got = Serve(router, r);
  EXPECT_EQ(got.status, 404);
  // The JSON body with code 1001 shows who answered.
  EXPECT_EQ(got.body, R"({"code":1001,"error":"no matching operation was found"})");

  // Without options the validator stops at the first failure.
  group.POST(kIssueBVXTokenPath, [](http::Exchange& ex) { ex.Data(200, "text/plain", "reached"); });
  // Both values are faulty, one too long and one with a blank, yet only the team name is reported.
  // In this mode the cause also names the parameter and its place, where the multi-error answers
  // give the bare reason.
  r.target = IssuePath(std::string(256, 'a'), "a b");
  got = Serve(router, r);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(
      got.body,
      R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"parameter \"team_name\" in path has an error: maximum string length is 255","location":"team_name","location_type":"path_param"}]})");
}

// A path the document has, with a method it lacks, is a failed validation,
// not a missing operation.
TEST(RequestValidatorTest, AMethodThePathLacksIs400) {
  http::Router router;
  http::RouterGroup group = router.Group("", {RequestValidator(IssueTokenDocument().Loaded())});
  // The route is registered for GET so that the router accepts the request; the document declares
  // only POST for this path, and that is what fails.
  group.GET(kIssueBVXTokenPath, [](http::Exchange& ex) { ex.Data(200, "text/plain", "reached"); });
  TestRequest r;
  r.method = "GET";
  r.target = IssuePath("team", "conn");
  auto got = Serve(router, r);
  EXPECT_EQ(got.status, 400);
  // The cause has neither a location nor a location type, since no parameter or body member is at
  // fault.
  EXPECT_EQ(
      got.body,
      R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"method not allowed"}]})");
}

TEST(GetErrorCausesTest, OtherErrorsBecomeOneUnlocatedCauseOnOneLine) {
  // Carriage return, line feed and tab each become one blank, which is why the expected text has
  // two blanks after "token" and one after "in".
  Error security = openapi::SecurityRequirementsError({Error("no token\r\nin\theader")});
  // Wrapping the error in a multi-error must not add a cause: one member inside gives one cause.
  auto causes = GetErrorCauses(openapi::MultiError({security}));
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0],
            (models::ErrorCause{"security requirements failed: no token  in header", "", ""}));
  // No error at all gives an empty list, not a cause with empty text.
  EXPECT_TRUE(GetErrorCauses(std::nullopt).empty());

  // A body error whose members are not all schema errors keeps the last
  // location for the others.
  Error mixed = openapi::BodyError(
      "doesn't match schema",
      openapi::MultiError(
          {openapi::SchemaError({"minimum string length is 1", "minLength", {"jwt"}}),
           Error("odd\nfailure")}));
  // The order inside the error matters: the schema error comes first and sets the location
  // "RequestBody.jwt", which the plain error after it takes over.
  causes = ErrCausesFromRequestErr(mixed);
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[1], (models::ErrorCause{"odd failure", "RequestBody.jwt", "body"}));
}

TEST(ValidationContextTest, TheAuthenticationHookFindsTheExchangeAndUserData) {
  // Uses a small document of its own, because the hook runs only for an operation with a security
  // requirement. The scheme expects a key in the header X-K.
  constexpr std::string_view kDoc = R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},
    "paths":{"/s":{"get":{"security":[{"k":[]}]}}},
    "components":{"securitySchemes":{"k":{"type":"apiKey","in":"header","name":"X-K"}}}})";
  auto doc = openapi::Document::Load(kDoc);
  ASSERT_TRUE(doc) << doc.error().Message();
  auto opts = std::make_shared<ValidationOptions>();
  opts->Options.multi_error = true;
  // Stored as a std::string, the same type the hook asks for when it looks the value up.
  opts->UserData = std::string("secret-name");
  opts->Options.authentication = [](const Context& ctx,
                                    const openapi::AuthenticationInput& in) -> Status {
    // The hook gets only a context, so the exchange and the user data both have to be found
    // through it.
    http::Exchange* ex = RouterContextFrom(ctx);
    const std::string* ud = ctx.ValueAs<std::string>(kUserDataKey);
    // Has its own message, so that a failed lookup cannot be mistaken for a refused key in the
    // answers compared below.
    if (!ex || !ud || *ud != "secret-name") return Failf("no context");
    // The scheme names the header "X-K" while the requests send "x-k", so this relies on a lookup
    // that ignores case. An empty Status means accepted.
    if (ex->request().headers.Get(in.scheme.name) == "ok") return {};
    return Failf("bad key");
  };
  http::Router router;
  router.Group("", {RequestValidator(*doc, opts)}).GET("/s", [](http::Exchange& ex) {
    ex.Data(200, "text/plain", "in");
  });
  TestRequest r;
  r.method = "GET";
  r.target = "/s";
  r.headers = {{"x-k", "ok"}};
  // Reaching the handler proves that the hook found the exchange, the user data and the header.
  EXPECT_EQ(Serve(router, r).body, "in");
  r.headers = {{"x-k", "no"}};
  // The text ends in "bad key" and not "no context", so the lookups worked here too and only the
  // key's value was refused.
  EXPECT_EQ(
      Serve(router, r).body,
      R"({"code":1002,"error":"request validation failed","error_cause":[{"error":"security requirements failed: bad key"}]})");
}

}  // namespace
}  // namespace brenvix::tokenissuer::api::server
