/*
 * Tests the way from an error to a Conjur answer: which code in a chain is chosen, how the answer
 * is rendered, and which code a REST status is mapped to. The last test also swaps in a capturing
 * logger to see which statuses leave a log line.
 */
#include "token-issuer/api/conjur_models/api_error.h"

#include <gtest/gtest.h>

#include "token-issuer/servertools/testing/capture_log.h"

namespace brenvix::tokenissuer::api::conjur_models {
namespace {

using conjurshared::ErrCodeConjur;

// The wrapping text, such as "fetching", must not show in the answer. For the joined pair the
// order decides: 6005 comes before the internal error, so the answer is 422. Code 7000 has no row,
// so it borrows status 500 and the unknown-error text but keeps its number.
TEST(ToAPIErrorTest, FirstCodeInTheChainDecides) {
  struct Case {
    std::string name;
    Error err;
    int status;
    int code;
    std::string message;
  } cases[] = {
      {"wrapped twice",
       Error::Wrapf(
           Error::Wrapf(conjurshared::kSecretNotFound, "no value returned for secret {}", "\"a\""),
           "fetching {}", "\"a\""),
       404, 6002, "secret not found"},
      {"two codes, first wins",
       Error::Join(conjurshared::kNoMatchingPattern, conjurshared::kInternalError), 422, 6005,
       "no matching pattern found"},
      {"code without a row", Error::Wrap("outer", ErrCodeConjur(7000)), 500, 7000,
       "unknown Conjur error"},
      {"unauthorized", conjurshared::kBrenvixUnauthorized, 401, 6014,
       "unauthorized access to Brenvix service"},
  };
  for (const Case& c : cases) {
    auto answer = ToAPIError(c.err);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ((*answer)->StatusCode, c.status) << c.name;
    EXPECT_EQ((*answer)->Response.code, c.code) << c.name;
    EXPECT_EQ((*answer)->Response.error, c.message) << c.name;
    EXPECT_TRUE((*answer)->Response.error_cause.empty()) << c.name;
  }
  EXPECT_EQ(ErrCodeConjur(7000).String(), "unknown Conjur error");
}

TEST(ToAPIErrorTest, ErrorWithoutCodePassesThroughUnchanged) {
  Error plain = Error::Wrap("fetch", Error("context canceled"));
  auto answer = ToAPIError(plain);
  ASSERT_FALSE(answer);
  // SameAs compares with the error passed in, so wrapping it again on the way out would fail here.
  EXPECT_TRUE(answer.error().SameAs(plain));
}

TEST(ConjurAPIErrorTest, RendersOneJSONLineWithoutCauses) {
  ConjurAPIError e = FromConjurCode(conjurshared::kSecretNotFound);
  // The four operations share one rendering, so a single error value must give the same answer
  // through each of them.
  for (const Answer& a : {e.VisitGetSecretResponse(), e.VisitGetSecretsResponse(),
                          e.VisitAuthenticateResponse(), e.VisitAuthenticateJWTResponse()}) {
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.body, "{\"code\":6002,\"error\":\"secret not found\"}\n");
  }
}

// Statuses 418, 200 and 502 are the undocumented ones: they map to 6010 and log once. 500 and 503
// map to 6010 as well but stay silent, so the code alone does not tell the two groups apart.
TEST(FromBVXPlatformHTTPStatusCodeTest, StatusTable) {
  servertools::testing::CaptureLog log;
  logging::Logger saved = logging::GetLogger();
  logging::SetLogger(log.Logger());
  struct Case {
    int status;
    int code;
    bool logged;
  } cases[] = {
      {400, 6011, false}, {413, 6011, false}, {415, 6011, false}, {401, 6014, false},
      {403, 6014, false}, {404, 6009, false}, {409, 6012, false}, {412, 6012, false},
      {429, 6013, false}, {499, 6010, false}, {500, 6010, false}, {503, 6010, false},
      {520, 6010, false}, {418, 6010, true},  {200, 6010, true},  {502, 6010, true},
  };
  for (const Case& c : cases) {
    // Drops the lines of earlier cases, so the count below belongs to this status alone.
    log.Clear();
    Error e = FromBVXPlatformHTTPStatusCode(c.status);
    EXPECT_EQ(e.FindCode(conjurshared::ConjurCodes::kDomain), c.code) << c.status;
    auto lines = log.WithMessage("Undocumented HTTP status code returned from Brenvix");
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.status;
    if (c.logged) {
      EXPECT_EQ(lines[0].level, logging::Level::kDebug);
      EXPECT_EQ(lines[0].Int("statusCode"), c.status);
      EXPECT_FALSE(lines[0].Has("component"));
    }
  }
  logging::SetLogger(saved);
}

}  // namespace
}  // namespace brenvix::tokenissuer::api::conjur_models
