/*
 * Tests the Conjur codes from three sides: the text and status each code reads as, the search for
 * a code through wrapped and joined errors, and the comparison of bare codes as errors. The
 * expected rows are written out again here, so a change to the table must be repeated in the test.
 */
#include "token-issuer/conjurshared/errcode.h"

#include <gtest/gtest.h>

#include "token-issuer/errors/errors.h"

namespace brenvix::conjurshared {
namespace {

TEST(ErrCodeConjur, TableRowsAndFallbacks) {
  ASSERT_EQ(ConjurCodeTable().size(), 16u);
  const struct {
    std::int32_t code;
    std::string_view msg;
    int status;
  } cases[] = {
      {6000, "unknown Conjur error", 500},
      {6001, "internal error", 500},
      {6002, "secret not found", 404},
      {6003, "secret attribute not found", 404},
      {6004, "request body is required", 422},
      {6005, "no matching pattern found", 422},
      {6006, "mapping failed", 422},
      {6007, "misconfigured mapping", 500},
      {6008, "failed to resolve resource", 500},
      {6009, "not found from Brenvix service", 404},
      {6010, "internal error from Brenvix service", 500},
      {6011, "bad request to Brenvix service", 400},
      {6012, "bad response from Brenvix service", 500},
      {6013, "rate limit exceeded", 429},
      {6014, "unauthorized access to Brenvix service", 401},
      {6015, "access token is required", 400},
      // No rows: read as 6000.
      {7000, "unknown Conjur error", 500},
      {5999, "unknown Conjur error", 500},
      {6016, "unknown Conjur error", 500},
  };
  for (const auto& c : cases) {
    ErrCodeConjur code(c.code);
    EXPECT_EQ(code.Error(), c.msg) << c.code;
    EXPECT_EQ(code.String(), c.msg) << c.code;
    EXPECT_EQ(code.Status(), c.status) << c.code;
    Error err = code;
    EXPECT_EQ(err.Message(), c.msg);
    ASSERT_TRUE(FindConjurCode(err));
    // Only the message and status fall back to 6000: the code found for 7000 is still 7000.
    EXPECT_EQ(FindConjurCode(err)->code(), c.code) << "an unknown code keeps its own number";
  }
  for (const ErrCodeInfo& row : ConjurCodeTable()) {
    // Compares addresses, so the lookup must return the table's own row and not a copy.
    EXPECT_EQ(LookupConjur(row.code), &row);
  }
}

// Wrapping puts the new text in front and keeps the cause, so the code is still found two levels
// down.
TEST(ErrCodeConjur, FirstCodeInChainDecides) {
  Error inner = Error::Wrapf(kSecretNotFound, "no value returned for secret {:?}", "a/b");
  Error outer = Error::Wrapf(inner, "fetching {:?}", "a/b");
  EXPECT_EQ(outer.Message(), "fetching \"a/b\": no value returned for secret \"a/b\": secret not found");
  EXPECT_EQ(FindConjurCode(outer), kSecretNotFound);

  Error both = Error::Join(kNoMatchingPattern, kMisconfiguredMapping);
  // Both joined errors carry a code, and the first argument wins.
  EXPECT_EQ(FindConjurCode(both), kNoMatchingPattern);

  // An error without a code yields an empty optional, not the 6000 fallback.
  EXPECT_FALSE(FindConjurCode(Error("plain")));
  // Codes of other families are not Conjur codes.
  EXPECT_FALSE(FindConjurCode(
      Error::Code({&tokenissuer::errors::InternalCodes::kDomain, 2001}, "not found")));
}

TEST(ErrCodeConjur, BareCodesAreSentinels) {
  Error a = kMappingFailed;
  Error b = ErrCodeConjur(6006);
  // The two errors are built separately from the same number and still count as the same.
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_TRUE(Error::Wrap("x", a).Is(kMappingFailed));
  EXPECT_EQ(fmt::format("{}", kAccessTokenRequired), "access token is required");
}

}  // namespace
}  // namespace brenvix::conjurshared
