/*
 * Runs the SaaS account fetcher against a fake product and checks the calls it makes, the password
 * it returns and the exact text and code of its errors. Read is the common path: it builds a
 * fetcher over product_, takes keys from keys_ and performs one reveal for kTarget. Tests shape
 * the outcome by changing product_ before they call it.
 */
#include "token-issuer/relay/saas_app_fetcher.h"

#include <gtest/gtest.h>

#include "token-issuer/conjurshared/errcode.h"
#include "token-issuer/relay/fake_account_product.h"

namespace brenvix::relay {
namespace {

using testing::Encrypter;
using testing::FakeAccountProduct;
using D = ListedAccountDetails;

const conjurshared::SaaSAppConfig kTarget{"https://pam.example", "team-a", "wanted", "svc"};

// Both lookups go through a cache that adds its own text, so a picker's message arrives behind
// this prefix. Failures of the reveal itself come without it.
constexpr std::string_view kAppLookup =
    "failed to resolve SaaS app instance: cache.update: cache.update: failed to update from "
    "external: ";
constexpr std::string_view kAccountLookup =
    "failed to resolve SaaS app account: cache.update: cache.update: failed to update from "
    "external: ";

class SaaSAppFetcherTest : public testing::KeyCopyTest {
 protected:
  // A new fetcher for each read, so a test can change product_ between reads without meeting IDs
  // looked up earlier.
  Result<std::string> Read(std::string token = "tok") {
    auto f = NewSaaSAppFetcher(Context::Background(), NewXRMClient, {.api = product_.Api()});
    EXPECT_TRUE(f) << f.error().Message();
    return (*f)->Perform(Context::Background(), kTarget, keys_.Fetcher(), token);
  }
  // Pass nullopt as code where the error is expected to carry none.
  void ExpectFailure(const std::string& message, std::optional<std::int32_t> code) {
    ExpectFailed(Read(), message, code);
  }

  FakeAccountProduct product_;
};

TEST_F(SaaSAppFetcherTest, RevealsThePasswordFromTheProductsJwe) {
  product_.how = Encrypter::kOracle;
  // "contains" also returns a longer name and one in another case.
  product_.parents = {{"app-long", "wanted-too"}, {"app-case", "Wanted"}, {"app-1", "wanted"}};
  auto value = Read();
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "pa55");
  auto calls = product_.Calls();
  // The order is fixed because later calls need earlier answers: the instance list, the account
  // list within "app-1", a lookup filtered by "reveal_password", and last the call that carries
  // both IDs found.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].filter, "wanted");
  EXPECT_EQ(calls[1].parent, "app-1");
  EXPECT_EQ(calls[1].filter, "svc");
  EXPECT_EQ(calls[2].filter, "reveal_password");
  EXPECT_EQ(calls[3].parent, "app-1");
  EXPECT_EQ(calls[3].account, "acct-1");
  for (const auto& c : calls) {
    EXPECT_EQ(c.team, "team-a");
    EXPECT_EQ(c.token, "tok");
  }
  // One key is fetched for the whole read, and its scope is the target's host, not the team or the
  // application.
  EXPECT_EQ(keys_.Scopes(), std::vector<std::string>{"https://pam.example"});
}

TEST_F(SaaSAppFetcherTest, InstanceNamesMatchExactly) {
  // Both entries resemble "wanted" but neither equals it, so the result is not found rather than a
  // near match.
  product_.parents = {{"a", "Wanted"}, {"b", "wanted-too"}};
  ExpectFailure(std::string(kAppLookup) +
                    "not found from Brenvix service: no SaaS app instance found matching \"wanted\"",
                6009);
  // Two equal names are a fault in the answer, hence 6012 instead of the 6009 used for no match.
  product_.parents = {{"a", "wanted"}, {"b", "wanted"}};
  ExpectFailure(std::string(kAppLookup) +
                    "bad response from Brenvix service: multiple SaaS app instances found for "
                    "\"wanted\"",
                6012);
}

TEST_F(SaaSAppFetcherTest, AccountLookupMatchesUsernamesAndChecksStatus) {
  struct Case {
    std::string name;
    std::vector<ListedAccount> accounts;
    std::string error;  // after kAccountLookup; empty: revealed
    std::optional<std::int32_t> code;
  };
  // The "no id" row is also PENDING, which shows that the ID is checked before the status. The
  // last row expects no code, because a permanent status error is wrapped without one.
  const std::vector<Case> cases = {
      {"entry without username skipped",
       {{D{"x", std::nullopt, "VAULTED"}}, {D{"a", "svc", "VAULTED"}}}, "", {}},
      {"other usernames only", {{D{"x", "SVC", "VAULTED"}}, {std::nullopt}},
       "not found from Brenvix service: no SaaS app account found with username \"svc\"", 6009},
      {"two", {{D{"a", "svc", "VAULTED"}}, {D{"b", "svc", "VAULTED"}}},
       "bad response from Brenvix service: multiple SaaS app accounts found with username \"svc\"",
       6012},
      {"no id", {{D{std::nullopt, "svc", "PENDING"}}},
       "bad response from Brenvix service: SaaS app account with username \"svc\" has no ID",
       6012},
      {"pending", {{D{"a", "svc", "PENDING"}}},
       "bad response from Brenvix service: transient error checking SaaS app password for "
       "\"svc\": unable to reveal password, account \"svc\" is in a pending state",
       6012},
      {"missing password", {{D{"a", "svc", "MISSING_PASSWORD"}}},
       "permanent error checking SaaS app password for \"svc\": unable to reveal password, "
       "account \"svc\" does not have a password",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the accounts change from row to row; the rest of product_ stays as the fixture made it.
    product_.accounts = c.accounts;
    if (c.error.empty()) {
      EXPECT_EQ(Read(), "pa55");
    } else {
      ExpectFailure(std::string(kAccountLookup) + c.error, c.code);
    }
  }
}

TEST_F(SaaSAppFetcherTest, UnreadableJwesCarryTheBadResponseCode) {
  // A key pair unrelated to the one the fetcher uses, for the second half of the test.
  auto other = jose::GenerateRsa(2048);
  ASSERT_TRUE(other);
  product_.jwe = "not-a-jwe";
  auto parse = Read();
  ASSERT_FALSE(parse);
  // Compared by prefix, since the rest of the message comes from the JWE parser.
  EXPECT_TRUE(parse.error().Message().starts_with(
      "bad response from Brenvix service: failed to parse password JWE: "))
      << parse.error().Message();
  EXPECT_EQ(parse.error().FindCode(conjurshared::ConjurCodes::kDomain), 6012);

  // Well formed but encrypted to the other key, so it gets past parsing and fails at decryption,
  // which has its own message.
  product_.jwe = testing::EncryptTo(*RawPublicKeyOf(*other), "x");
  auto decrypt = Read();
  ASSERT_FALSE(decrypt);
  EXPECT_TRUE(decrypt.error().Message().starts_with(
      "bad response from Brenvix service: failed to decrypt SaaS app account password: "))
      << decrypt.error().Message();
  EXPECT_EQ(decrypt.error().FindCode(conjurshared::ConjurCodes::kDomain), 6012);
}

TEST_F(SaaSAppFetcherTest, FailedRevealNamesItsStep) {
  product_.failures["reveal"] = {403, Error("forbidden")};
  ExpectFailure(
      "failed to reveal SaaS app account password (403): unauthorized access to Brenvix service: "
      "forbidden",
      6014);
  // Assigning the whole map also drops the "reveal" failure set above. This one has no HTTP status
  // and happens during the lookup, so it gains the cache prefix but no code.
  product_.failures = {{"parents", {std::nullopt, Error("refused")}}};
  ExpectFailure(std::string(kAppLookup) + "failed to list SaaS app instances: refused",
                std::nullopt);
}

TEST_F(SaaSAppFetcherTest, NothingSecretReachesTheLog) {
  testing::LogCapture log;
  product_.password = "hunter2-secret";
  EXPECT_EQ(Read("tok-secret-123"), "hunter2-secret");
  // Without accounts the lookup fails, so the log is checked after a successful read and after a
  // failed one.
  product_.accounts = {};
  EXPECT_FALSE(Read("tok-secret-123"));
  const std::string text = log.Text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-secret-123"), std::string::npos) << text;
}

TEST(NewSaaSAppFetcher, RefusesAMissingClientFactory) {
  auto f = NewSaaSAppFetcher(Context::Background(), nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "NewSaaSAppFetcher called with nil NewClient");
}

}  // namespace
}  // namespace brenvix::relay
