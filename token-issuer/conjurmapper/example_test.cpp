// The mapping file of testdata/example.hcl, end to end: loaded from disk,
// compiled, and asked for logins and variables.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "token-issuer/conjurmapper/config.h"
#include "token-issuer/conjurmapper/mapper.h"
#include "token-issuer/conjurmapper/test_logs.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjurmapper {
namespace {

using conjurshared::ADAccountConfig;
using conjurshared::FindConjurCode;
using conjurshared::SaaSAppConfig;
using conjurshared::StaticSecretConfig;

// The example mapping file is loaded, compiled into a Mapper and queried, so these tests cover the
// path from HCL text to resolved identities and secrets. The fixture does the loading before each
// test, and the tests then only ask questions and compare whole records or whole messages. The
// expected values mirror the rules in the file, so an edit there usually needs one here. This
// address is expected wherever a row names no other.
constexpr char kDefaultURL[] = "https://brenvix.example.com";

// GoogleTest makes a new fixture object for each test, so the file is read and compiled again each
// time and no mapper state carries over.
class ExampleFile : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use mapper_ without
  // a null check. No options are given, so the example file has to pass validation with both
  // guarded attributes disallowed.
  void SetUp() override {
    auto config =
        LoadConfig(std::string(BRX_SOURCE_DIR) + "/token-issuer/conjurmapper/testdata/example.hcl");
    ASSERT_TRUE(config) << config.error().Message();
    auto mapper = Mapper::NewMapper(*config, &clock_);
    ASSERT_TRUE(mapper) << mapper.error().Message();
    mapper_ = *mapper;
  }

  // Fixes the account and kind so that only the variable id differs between cases.
  Result<ResolvedSecret> Get(const std::string& id) const {
    return mapper_->Resolve(SecretRequest{"prod", "variable", id, std::nullopt});
  }

  testing::CapturedLogs logs_;  // the mapper's debug lines stay out of the output
  // Declared before mapper_, which is built with its address: members are destroyed in reverse
  // order, so the clock outlives the fixture's hold on the mapper.
  FakeClock clock_;
  std::shared_ptr<const Mapper> mapper_;
};

TEST_F(ExampleFile, ResolvesLogins) {
  struct Case {
    ConjurIdentityRequest request;
    ResolvedConjurIdentity want;
  };
  // The text after the matched prefix carries over: "host/ci/acme/widgets" gives
  // "repo:acme/widgets", and "host/web/blue" under staging gives both "staging-web/blue" and
  // "<<web/blue>>".
  const Case cases[] = {
      {{"prod", "", "host/payments/prod"},
       {kDefaultURL, "apps-prod", "conjur-payments", "prod", "payments@prod", false}},
      {{"prod", "github", "host/ci/acme/widgets"},
       {"https://ci.brenvix.example.com", "platform", "github-actions", "ci", "repo:acme/widgets",
        false}},
      {{"staging", "", "host/web/blue"},
       {kDefaultURL, "platform", "staging-web/blue", "deploy", "<<web/blue>>", false}},
  };
  for (const Case& c : cases) {
    auto got = mapper_->ResolveConjurIdentity(c.request);
    ASSERT_TRUE(got) << c.request.Login << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.request.Login;
  }
}

// Each request is one change away from a login accepted above, so the refusal comes from that
// change alone.
TEST_F(ExampleFile, RefusesLoginsNoRuleAccepts) {
  const ConjurIdentityRequest cases[] = {
      {"prod", "", "host/ci/acme/widgets"},        // the CI rule takes only JWT logins
      {"prod", "gitlab", "host/ci/acme/widgets"},  // another authenticator
      {"other", "", "host/payments/prod"},         // another account
      {"Prod", "", "host/payments/prod"},          // accounts compare case-sensitively
  };
  for (const ConjurIdentityRequest& r : cases) {
    auto got = mapper_->ResolveConjurIdentity(r);
    ASSERT_FALSE(got) << r.Login;
    // The message names only the login, so a wrong account and a wrong authenticator read the
    // same.
    EXPECT_EQ(got.error().Message(),
              "no matching pattern found: no identities.rule matched for host identifier \"" +
                  r.Login + "\"");
    EXPECT_EQ(FindConjurCode(got.error()), conjurshared::kNoMatchingPattern);
  }
}

TEST_F(ExampleFile, ResolvesVariables) {
  // This helper and the two after it fill only the part that belongs to the type and leave the
  // others at their defaults.
  auto secret = [](StaticSecretConfig c) {
    ResolvedSecret r;
    r.Type = "static_secret";
    r.StaticSecret = std::move(c);
    return r;
  };
  auto ad = [](ADAccountConfig c) {
    ResolvedSecret r;
    r.Type = "ad_account";
    r.ADAccount = std::move(c);
    return r;
  };
  auto saas = [](SaaSAppConfig c) {
    ResolvedSecret r;
    r.Type = "saas_app";
    r.SaaSApp = std::move(c);
    return r;
  };
  // In the vault rows the second segment is rewritten and then used twice: "prd" becomes
  // "production" in both team-production and rg-production, and "dev42" becomes "nonprod-dev",
  // losing its number. In the saas rows "gh" maps to "GitHub", while "jira" has no replacement and
  // passes through.
  const std::pair<std::string, ResolvedSecret> cases[] = {
      // overrides, taken as written
      {"apps/legacy/db-password",
       secret({kDefaultURL, "platform", "legacy", "databases", "/mysql", "root", "password"})},
      {"corp/ad/svc_backup",
       ad({"https://eu.brenvix.example.com", "corp-it", "corp.example.com", "svc_backup"})},
      {"saas/github/bot", saas({kDefaultURL, "platform", "GitHub {org}", "release-bot"})},
      // rules, with mappings: a literal, a pattern with a group, passthrough
      {"vault/prd/payments/db", secret({kDefaultURL, "team-production", "rg-production", "payments",
                                        "/apps/payments", "db", "password"})},
      {"vault/dev42/payments/db", secret({kDefaultURL, "team-nonprod-dev", "rg-nonprod-dev",
                                          "payments", "/apps/payments", "db", "password"})},
      {"field/payments/db/username",
       secret({kDefaultURL, "platform", "shared", "payments", "", "db", "username"})},
      {"ad/emea/jdoe", ad({kDefaultURL, "platform", "emea.corp.example.com", "jdoe"})},
      {"saas/eu/gh/ops", saas({"https://eu.brenvix.example.com", "platform", "GitHub", "ops"})},
      {"team/saas/us/jira/ops",
       saas({"https://us.brenvix.example.com", "platform", "jira", "ops"})},
  };
  for (const auto& [id, want] : cases) {
    auto got = Get(id);
    ASSERT_TRUE(got) << id << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << id;
  }
}

// The two codes let a caller tell a rule that matched but could not map its value from a path that
// nothing matched. The trailing slash matters: without it the second path is an override that
// resolves above.
TEST_F(ExampleFile, ReportsVariablesThatFail) {
  struct Case {
    std::string id;
    std::string message;
    conjurshared::ErrCodeConjur code;
  };
  const Case cases[] = {
      {"vault/qa/payments/db",
       "secrets.rule \"vault\": mapping \"env\": no match for value \"qa\" and default is fail: "
       "mapping failed",
       conjurshared::kMappingFailed},
      {"apps/legacy/db-password/", "path \"apps/legacy/db-password/\": no matching pattern found",
       conjurshared::kNoMatchingPattern},
  };
  for (const Case& c : cases) {
    auto got = Get(c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(FindConjurCode(got.error()), c.code);
  }
}

TEST_F(ExampleFile, ResolvesBatches) {
  // Ids are trimmed and blank ones dropped, so four inputs give two results, keyed by the trimmed
  // id.
  auto got = mapper_->ResolveMulti({" ad/emea/jdoe ", "", "saas/github/bot", "\t"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("ad/emea/jdoe").ADAccount->DomainName, "emea.corp.example.com");
  EXPECT_EQ(got->at("saas/github/bot").SaaSApp->Username, "release-bot");

  // One id that fails makes the whole batch fail, even though the first resolves. A full
  // "prod:variable:" id is not shortened to its path.
  auto bad = mapper_->ResolveMulti({"ad/emea/jdoe", "prod:variable:ad/emea/jdoe"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "resolving variable \"prod:variable:ad/emea/jdoe\": path "
            "\"prod:variable:ad/emea/jdoe\": no matching pattern found");
}

}  // namespace
}  // namespace brenvix::conjurmapper
