/*
 * Checks the splitting of ARNs and then the break-down of caller identities by a table. Each row
 * either lists the fields it expects or gives the exact text of the error. The rows go through
 * Parse, while the null case calls ParseCallerIdentity directly, because a member function needs
 * an object.
 */
#include "token-issuer/authenticator/internal/awssts/caller_identity.h"

#include <gtest/gtest.h>

#include "token-issuer/authenticator/internal/awssts/arn.h"
#include "token-issuer/authenticator/internal/awssts/errors.h"

namespace brenvix::authenticator::awssts {
namespace {

TEST(ARNTest, Sections) {
  // Two adjacent colons make an empty region, which counts as a section. The colon in "s:x" stays
  // in the resource because splitting ends at the fifth colon.
  auto a = ParseARN("arn:aws:sts::123456789012:assumed-role/r/s:x");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->partition, "aws");
  EXPECT_EQ(a->service, "sts");
  EXPECT_EQ(a->region, "");
  EXPECT_EQ(a->account_id, "123456789012");
  EXPECT_EQ(a->resource, "assumed-role/r/s:x");
  EXPECT_EQ(ParseARN("aws:sts::1:user/x").error().Message(), "arn: invalid prefix");
  // This input has four colons, one short of the five that end the account section.
  EXPECT_EQ(ParseARN("arn:aws:sts::1").error().Message(), "arn: not enough sections");
}

TEST(CallerIdentityTest, ParseByResourceType) {
  struct Case {
    CallerIdentity in;
    std::string error;  // "" = parses
    ParsedIdentity want;
  };
  // Both prefixes are spelled out rather than taken from the error values, so a change of wording
  // there fails this test.
  const std::string kInvalid =
      "aws sts internal error: sts returned an invalid caller identity response: ";
  const std::string kUnsupported = "aws sts bad request: unsupported caller identity: ";
  // Each input is Account, Arn, UserID. Failing rows can leave UserID empty because Parse does not
  // check it. "assumed-role/r/" is refused for its empty session, whereas "user/path/" and
  // "federated-user" get as far as the final check for an empty name.
  const Case cases[] = {
      {{"123456789012", "arn:aws:iam::123456789012:user/division/team/alice", "AIDAEXAMPLE"},
       "",
       {"123456789012", "user", "alice", "AIDAEXAMPLE", ""}},
      {{"123456789012", "arn:aws:iam::123456789012:user/bob", "AIDB"},
       "",
       {"123456789012", "user", "bob", "AIDB", ""}},
      {{"123456789012", "arn:aws:sts::123456789012:assumed-role/deployer/session/with/slash",
        "AROAX:session/with/slash"},
       "",
       {"123456789012", "assumed-role", "deployer", "AROAX", "session/with/slash"}},
      {{"123456789012", "arn:aws:sts::123456789012:assumed-role/deployer/s", "AROAX"},
       "",
       {"123456789012", "assumed-role", "deployer", "AROAX", "s"}},
      {{"123456789012", "arn:aws:sts::123456789012:federated-user/carol", "123456789012:carol"},
       "",
       {"123456789012", "federated-user", "carol", "", ""}},
      {{"", "arn:aws:iam::123456789012:user/x", ""}, kInvalid + "no account", {}},
      {{"123456789012", "nope", ""}, kInvalid + R"(invalid arn "nope": arn: invalid prefix)", {}},
      {{"123456789012", "arn:aws:iam::123456789012", ""},
       kInvalid + R"(invalid arn "arn:aws:iam::123456789012": arn: not enough sections)",
       {}},
      {{"123456789012", "arn:aws:iam::999999999999:user/x", ""},
       kInvalid + R"(arn account "999999999999", caller account "123456789012")",
       {}},
      {{"123456789012", "arn:aws:iam::123456789012:root", ""}, kUnsupported + R"("root")", {}},
      {{"123456789012", "arn:aws:iam::123456789012:role/r", ""}, kUnsupported + R"("role/r")", {}},
      {{"123456789012", "arn:aws:sts::123456789012:assumed-role/r", ""},
       kUnsupported + R"("assumed-role/r")",
       {}},
      {{"123456789012", "arn:aws:sts::123456789012:assumed-role/r/", ""},
       kUnsupported + R"("assumed-role/r/")",
       {}},
      {{"123456789012", "arn:aws:iam::123456789012:user/path/", ""},
       kUnsupported + R"("user/path/")",
       {}},
      {{"123456789012", "arn:aws:iam::123456789012:federated-user", ""},
       kUnsupported + R"("federated-user")",
       {}},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the ARN identifies the one that failed.
    SCOPED_TRACE(c.in.Arn);
    auto r = c.in.Parse();
    if (c.error.empty()) {
      // ASSERT ends the test here, since the fields below cannot be read from a result that holds
      // an error.
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->Account, c.want.Account);
      EXPECT_EQ(r->ResourceType, c.want.ResourceType);
      EXPECT_EQ(r->ResourceName, c.want.ResourceName);
      EXPECT_EQ(r->ResourceID, c.want.ResourceID);
      EXPECT_EQ(r->SessionInfo, c.want.SessionInfo);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Compares the error value and not the text, so the detail after the prefix may change freely.
  EXPECT_TRUE(ParseCallerIdentity(nullptr).error().Is(ErrInvalidCallerIdentityResponse()));
}

}  // namespace
}  // namespace brenvix::authenticator::awssts
