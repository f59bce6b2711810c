/*
 * Pins down what a client sees when an error or a code becomes an HTTP answer. The first tests run
 * error chains through the operation's converter, and the table test checks the mapping from code
 * to status and body. The later ones compare the exact bytes of both framings and of the JSON
 * body, then read such bodies back. The expected texts are part of the wire format, so changing
 * one here means changing what peers receive.
 */
#include <gtest/gtest.h>

#include "token-issuer/api/models/error_code.h"
#include "token-issuer/api/models/issue_error.h"

namespace brenvix::tokenissuer::api::models {
namespace {

using errors::ErrCodeInternal;

TEST(ToIssueBVXTokenAPI, FirstInternalCodeInChainDecides) {
  // Both codes kept in the chain, 2003 first and 2116 behind it.
  Error err = errors::kWorkloadConnectionNotFound.Wrap(
      Error::Wrap("jwt", errors::kSigningKeyNotFound.With("kid k1")));
  // Two codes are in reach, and the outer 2003 wins over the 2116 it wraps: the answer is 404, and
  // neither "jwt" nor "kid k1" shows up in it.
  IssueBVXTokenError answer = ToIssueBVXTokenAPI(err);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.resp, (ErrorResponse{2003, "workload connection not found", {}}));

  // The code found depth first, behind plain wrapping.
  Error deep = Error::Wrap("a", Error::Join(Error("plain"), errors::kTokenExpired));
  EXPECT_EQ(ToIssueBVXTokenAPI(deep).resp.code, 2108);
  EXPECT_EQ(ToIssueBVXTokenAPI(deep).status, 400);
  EXPECT_EQ(ToIssueBVXTokenAPI(errors::kAWSSTSUnavailable).status, 502);
}

// The body is compared as a whole, so the test fails if any of the error's own text leaks into it.
TEST(ToIssueBVXTokenAPI, UncodedErrorIsUnknownWithoutCauses) {
  IssueBVXTokenError answer = ToIssueBVXTokenAPI(Error("secret detail: boom"));
  EXPECT_EQ(answer.status, 500);
  Answer a = answer.VisitIssueBVXTokenResponse();
  EXPECT_EQ(a.body, "{\"code\":1000,\"error\":\"unknown error\"}\n");  // no error_cause, no text
  // An API code is not an internal code.
  EXPECT_EQ(ToIssueBVXTokenAPI(kUnknownCredentialType).resp.code, 1000);
}

TEST(ToIssueBVXTokenAPI, InternalCodeWithoutRowKeepsItsNumber) {
  // 2050 has no row, yet the body keeps 2050 so that the number can still be traced. Compare 999
  // in the table test, which turns into 1000.
  IssueBVXTokenError answer = ToIssueBVXTokenAPI(Error::Wrap("x", ErrCodeInternal(2050)));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.resp, (ErrorResponse{2050, "unknown internal error", {}}));
  EXPECT_FALSE(FromInternalError(Error("none")));
}

TEST(ErrCode, StatusAndResponseTable) {
  // The second cause has empty location fields, to show that causes pass through unchanged
  // whatever they hold.
  const std::vector<ErrorCause> two = {{"first", "team_name", "path_param"}, {"second", "", ""}};
  const struct {
    std::int32_t code;
    int status;
    std::int32_t body_code;
    std::string_view msg;
  } cases[] = {
      {1000, 500, 1000, "unknown error"},
      {1001, 404, 1001, "no matching operation was found"},
      {1002, 400, 1002, "request validation failed"},
      {1003, 400, 1003, "unknown credential_type"},
      {1004, 413, 1004, "request body too large"},
      {1005, 504, 1005, "timeout exceeded"},
      {999, 500, 1000, "unknown error"},  // no row: 1000, causes kept
      {0, 500, 1000, "unknown error"},
      {2003, 404, 2003, "workload connection not found"},
      {2004, 304, 2004, "data was not modified"},
      {2050, 500, 2050, "unknown internal error"},
  };
  for (const auto& c : cases) {
    // The causes are taken by value, so each pass hands over a fresh copy and `two` stays intact
    // for the comparison below.
    auto [status, body] = ErrCode(c.code).StatusAndResponse(two);
    EXPECT_EQ(status, c.status) << c.code;
    EXPECT_EQ(body.code, c.body_code) << c.code;
    EXPECT_EQ(body.error, c.msg) << c.code;
    EXPECT_EQ(body.error_cause, two) << c.code;
    EXPECT_EQ(ErrCode(c.code).StatusCode(), c.status);
  }
  EXPECT_EQ(ErrCode(999).Error(), "unknown error");
  EXPECT_EQ(ErrCode(2116).String(), "signing key not found");
  // A second object built from the number 1003 must give the same error as the constant, since
  // callers compare errors by identity.
  EXPECT_TRUE(ErrCode(1003).AsError().SameAs(kUnknownCredentialType.AsError()));
  EXPECT_EQ(kUnknownCredentialType.AsError().FindCode(APICodes::kDomain), 1003);
}

TEST(Framing, RouterAndOperationAnswersByteForByte) {
  Answer router = kRequestBodyTooLarge.RouterMiddleware();
  EXPECT_EQ(router.status, 413);
  ASSERT_EQ(router.headers.size(), 1u);
  EXPECT_EQ(router.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(router.body, R"({"code":1004,"error":"request body too large"})");

  // The same code goes through the other framing, so the two answers may differ in nothing but the
  // content type and the final line feed.
  auto [status, body] = kRequestBodyTooLarge.StatusAndResponse();
  Answer op = NewIssueBVXTokenError(status, body).VisitIssueBVXTokenResponse();
  EXPECT_EQ(op.status, 413);
  ASSERT_EQ(op.headers.size(), 1u);
  EXPECT_EQ(op.Header("Content-Type"), "application/json");
  EXPECT_EQ(op.body, router.body + "\n");
}

TEST(ErrorResponseJSON, CausesMembersAndEscapes) {
  // Three shapes of cause: all fields empty, text that needs escaping, and a copy whose text was
  // replaced while its location stayed.
  ErrorResponse r = kRequestValidationFailed.ErrorResponse({
      ErrorCause{"", "", ""},
      NewErrorCause(Error("value <x> & \u2028"), kLocationBody).WithLocation("RequestBody.jwt"),
      ErrorCause{"minimum string length is 1", "team_name", std::string(kLocationPathParam)}
          .WithError("maximum string length is 255"),
  });
  EXPECT_EQ(
      ToJSON(r),
      R"({"code":1002,"error":"request validation failed","error_cause":[{"error":""},)"
      R"({"error":"value \u003cx\u003e \u0026 \u2028","location":"RequestBody.jwt","location_type":"body"},)"
      R"({"error":"maximum string length is 255","location":"team_name","location_type":"path_param"}]})");

  // The members left out for being empty come back as empty strings, which is why the round trip
  // compares equal.
  auto back = ParseErrorResponse(ToJSON(r));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);
}

TEST(ErrorResponseJSON, ParsingIsLenientAboutExtrasButNotTypes) {
  // "CODE" still fills the code, so member names match without regard to case, and a null list
  // counts as no causes.
  auto r = ParseErrorResponse(R"({"CODE":2003,"error":"x","extra":[1],"error_cause":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 2003);
  EXPECT_EQ(r->error, "x");

  auto bad = ParseErrorResponse(R"({"code":"2003"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into field ErrorResponse.code of type int32");
  // A fraction is refused rather than cut down to 1.
  EXPECT_FALSE(ParseErrorResponse(R"({"code":1.5})"));
  EXPECT_FALSE(ParseErrorResponse("not json"));
}

}  // namespace
}  // namespace brenvix::tokenissuer::api::models
