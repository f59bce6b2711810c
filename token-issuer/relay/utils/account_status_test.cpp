/*
 * Runs a table of status texts through the check and compares message and transient flag for each
 * refusal. Texts that must pass are listed too, so a looser comparison would be noticed.
 */
#include "token-issuer/relay/utils/account_status.h"

#include <gtest/gtest.h>

namespace brenvix::relay::utils {
namespace {

TEST(CheckAccountStatusDetail, RefusesTheBlockingStatesOnly) {
  struct Case {
    std::optional<std::string> status;
    std::string error;  // empty: passes
    bool transient;
  };
  // ROTATION_PENDING contains PENDING and still passes, which a substring match would break. The
  // empty text is a present status and passes, while an absent one is refused.
  const std::vector<Case> cases = {
      {std::nullopt, "unable to reveal password, account status details not available", false},
      {"PENDING", "unable to reveal password, account \"svc\\n\" is in a pending state", true},
      {"ROTATING", "unable to reveal password, account \"svc\\n\" password rotation in progress",
       true},
      {"CREATION_FAILED", "unable to reveal password, account \"svc\\n\" failed to be created",
       false},
      {"ROTATION_FAILED", "unable to reveal password, account \"svc\\n\" password rotation failed",
       false},
      {"MISSING_PASSWORD",
       "unable to reveal password, account \"svc\\n\" does not have a password", false},
      {"VAULTED", "", false},
      {"ROTATION_PENDING", "", false},
      {"AVAILABLE", "", false},
      {"", "", false},
      {"pending", "", false},  // exact text: another case is another state
      {"SOMETHING_NEW", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.value_or("<absent>"));
    std::optional<xrm::ServiceAccountStatusDetail> status;
    if (c.status) status = xrm::ServiceAccountStatusDetail(*c.status);
    // The line break in the name tests the quoting: the expected messages hold a backslash and an
    // n instead.
    AccountStatusCheck got = CheckAccountStatusDetail(status, "svc\n");
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error->Message();
      // The transient flag has no meaning without an error, so it is not compared.
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->Message(), c.error);
    EXPECT_EQ(got.transient, c.transient);
  }
}

}  // namespace
}  // namespace brenvix::relay::utils
