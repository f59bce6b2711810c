/*
 * Drives the Active Directory fetcher against a fake product and checks the calls it makes, what
 * it caches, and the exact text and code of its failures. Tests set the fake's listings, methods,
 * JWE or failures and then read through one helper, which creates the fetcher on first use and
 * keeps it. Later reads in a test therefore meet warm caches, unless the fetcher is reset. Failure
 * texts are compared whole where possible, because they show which step failed and how it was
 * wrapped.
 */
#include "token-issuer/relay/ad_account_fetcher.h"

#include <gtest/gtest.h>

#include "token-issuer/conjurshared/errcode.h"
#include "token-issuer/relay/fake_account_product.h"

namespace brenvix::relay {
namespace {

using testing::Encrypter;
using testing::FakeAccountProduct;
using Failure = FakeAccountProduct::Failure;

// "CORP" and "svc" are the names the two listings must receive as filters.
const conjurshared::ADAccountConfig kTarget{"https://pam.example", "team-a", "CORP", "svc"};

class ADAccountFetcherTest : public testing::KeyCopyTest {
 protected:
  Result<std::string> Read(std::string token = "tok") {
    // Created lazily and then kept, so repeated reads within a test share the id caches.
    if (!fetcher_) {
      auto f = NewADAccountFetcher(Context::Background(), NewXRMClient, {.api = product_.Api()});
      EXPECT_TRUE(f) << f.error().Message();
      fetcher_ = *f;
    }
    return fetcher_->Perform(Context::Background(), kTarget, keys_.Fetcher(), token);
  }
  void ExpectFailure(const std::string& message, std::optional<std::int32_t> code) {
    ExpectFailed(Read(), message, code);
  }

  // Declared before fetcher_, so it is destroyed after the fetcher that was given its Api().
  FakeAccountProduct product_;
  std::shared_ptr<ADAccountFetcher> fetcher_;
};

// The part common to all failures of the account lookup; the table of cases below adds just the
// rest.
constexpr std::string_view kAccountLookup =
    "failed to resolve Active Directory account: cache.update: cache.update: failed to update "
    "from external: ";

TEST_F(ADAccountFetcherTest, RevealsThePasswordFromTheProductsJwe) {
  product_.how = Encrypter::kOracle;
  auto value = Read();
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "pa55");

  auto calls = product_.Calls();
  // Asserted before indexing. A cold read costs four calls: domains, accounts, methods and reveal,
  // in that order.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, "parents");
  EXPECT_EQ(calls[0].filter, "CORP");
  EXPECT_EQ(calls[1].op, "accounts");
  EXPECT_EQ(calls[1].parent, "parent-1");  // the domain id is the connection id
  EXPECT_EQ(calls[1].filter, "svc");
  EXPECT_EQ(calls[2].op, "methods");
  EXPECT_EQ(calls[2].account, "acct-1");
  EXPECT_EQ(calls[2].filter, "reveal_password");
  EXPECT_EQ(calls[3].op, "reveal");
  EXPECT_EQ(calls[3].parent, "parent-1");
  EXPECT_EQ(calls[3].account, "acct-1");
  // The method goes through JSON into the request's own type, so equal text here shows that the
  // conversion lost nothing.
  EXPECT_EQ(calls[3].body,
            "{\"public_key\":" + *testing::TestPair().RawPublicKey.MarshalJSON() +
                ",\"user_access_method\":" + *FakeAccountProduct::Method().MarshalJSON() + "}");
  for (const auto& c : calls) {
    EXPECT_EQ(c.team, "team-a");
    EXPECT_EQ(c.token, "tok");
  }

  // The ids are cached: a second read costs the method list and the reveal.
  ASSERT_EQ(Read("tok-2"), "pa55");
  EXPECT_EQ(product_.Count("parents"), 1);
  EXPECT_EQ(product_.Count("accounts"), 1);
  // Two reads gave two reveals but one listing of each kind: ids are cached, passwords are not.
  EXPECT_EQ(product_.Count("reveal"), 2);
  // The reveal carries the second caller's token, not the one that loaded the cached ids.
  EXPECT_EQ(product_.Calls().back().token, "tok-2");
}

TEST_F(ADAccountFetcherTest, TheDomainFilterMustYieldExactlyOneDomain) {
  // "d1" is named exactly "CORP", yet the listing is refused, since the count alone decides.
  product_.parents = {{"d1", "CORP"}, {"d2", "CORP2"}};
  ExpectFailure(
      "failed to resolve Active Directory domain: cache.update: cache.update: failed to update "
      "from external: bad response from Brenvix service: found 2 Active Directory domains "
      "matching \"CORP\", expected exactly 1",
      6012);
  // The fetcher is the same as before, so the new message also shows that the first failure was
  // not cached.
  product_.parents = {};
  ExpectFailure(
      "failed to resolve Active Directory domain: cache.update: cache.update: failed to update "
      "from external: bad response from Brenvix service: no Active Directory domain found "
      "matching \"CORP\"",
      6012);
}

TEST_F(ADAccountFetcherTest, AccountLookupChecksTheEntryAndItsStatus) {
  using D = ListedAccountDetails;
  struct Case {
    std::string name;
    std::vector<ListedAccount> accounts;
    std::string error;  // after kAccountLookup; empty: revealed
    std::optional<std::int32_t> code;
  };
  // The first two rows succeed: neither a pending rotation nor an unknown status blocks a reveal.
  // The "rotating" row lists "SVC@corp" for the requested "svc", to show which name each part of
  // the message quotes.
  const std::vector<Case> cases = {
      {"rotation pending", {{D{"a", "svc", "ROTATION_PENDING"}}}, "", {}},
      {"unknown status", {{D{"a", "svc", "BRAND_NEW"}}}, "", {}},
      {"none", {},
       "not found from Brenvix service: no Active Directory account found matching \"svc\"",
       6009},
      {"two", {{D{"a", "svc", "VAULTED"}}, {D{"b", "svc", "VAULTED"}}},
       "bad response from Brenvix service: found 2 Active Directory accounts matching \"svc\", "
       "expected exactly 1",
       6012},
      {"no username", {{D{"a", std::nullopt, "VAULTED"}}},
       "bad response from Brenvix service: unable to reveal password, account information not "
       "available",
       6012},
      {"no account", {{std::nullopt}},
       "bad response from Brenvix service: unable to reveal password, account information not "
       "available",
       6012},
      {"rotating", {{D{"a", "SVC@corp", "ROTATING"}}},
       "bad response from Brenvix service: transient error checking Active Directory account "
       "password for \"svc\": unable to reveal password, account \"SVC@corp\" password rotation "
       "in progress",
       6012},
      {"creation failed", {{D{"a", "svc", "CREATION_FAILED"}}},
       "internal error from Brenvix service: permanent error checking Active Directory account "
       "password for \"svc\": unable to reveal password, account \"svc\" failed to be created",
       6010},
      {"no status", {{D{"a", "svc", std::nullopt}}},
       "internal error from Brenvix service: permanent error checking Active Directory account "
       "password for \"svc\": unable to reveal password, account status details not available",
       6010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the id cached by the first successful row would answer the later rows, and
    // their listings would never be read.
    fetcher_.reset();  // fresh caches
    product_.accounts = c.accounts;
    if (c.error.empty()) {
      EXPECT_EQ(Read(), "pa55");
    } else {
      ExpectFailure(std::string(kAccountLookup) + c.error, c.code);
    }
  }
}

TEST_F(ADAccountFetcherTest, OnlyOneRevealMethodIsAccepted) {
  // The counts on either side of the one accepted. The second round also shows that the method
  // list is not cached, as it reports 2 after 0.
  for (std::size_t n : {0u, 2u}) {
    SCOPED_TRACE(n);
    product_.methods.assign(n, FakeAccountProduct::Method());
    ExpectFailure(fmt::format("bad response from Brenvix service: expected exactly one user access "
                              "method with REVEAL_PASSWORD privilege, found {}",
                              n),
                  6012);
  }
  EXPECT_TRUE(keys_.Scopes().empty());  // no key copy was taken

}

TEST_F(ADAccountFetcherTest, FailedCallsAndJwesReportTheirStep) {
  // A second key pair: a JWE encrypted to its public key can't be opened with the relay's private
  // key.
  auto other = jose::GenerateRsa(2048);
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::string op;
    Failure failure;
    std::optional<std::string> jwe;
    std::string message;
    std::optional<std::int32_t> code;
  };
  // Status failures carry a code chosen by status: 404 gives 6009, 409 gives 6012 and 204, a
  // success without the expected answer, gives 6010. A transport failure has no status, so its
  // message has no number and no code. The two JWE rows leave the message empty and are checked by
  // prefix.
  const std::vector<Case> cases = {
      {"methods 404", "methods", {404, Error("gone")}, {},
       "failed to list user access methods (404): not found from Brenvix service: gone", 6009},
      {"methods transport", "methods", {std::nullopt, Error("refused")}, {},
       "failed to list user access methods: refused", std::nullopt},
      {"reveal 204", "reveal", {204, std::nullopt}, {},
       "failed to reveal Active Directory account password (204): internal error from Brenvix "
       "service: unexpected status code 204",
       6010},
      {"reveal 409", "reveal", {409, Error("conflict")}, {},
       "failed to reveal Active Directory account password (409): bad response from Brenvix "
       "service: conflict",
       6012},
      {"jwe of another algorithm", "", {},
       testing::EncryptTo(testing::TestPair().RawPublicKey, "x", Encrypter::kOwn, "RSA-OAEP-256",
                          "A128CBC-HS256"),
       "", std::nullopt},
      {"jwe to another key", "", {}, testing::EncryptTo(*RawPublicKeyOf(*other), "x"), "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the rows, so failures are cleared and the JWE is replaced each time;
    // otherwise a row would inherit the failure before it.
    product_.failures.clear();
    if (!c.op.empty()) product_.failures[c.op] = c.failure;
    product_.jwe = c.jwe;
    auto got = Read();
    ASSERT_FALSE(got);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message);
    } else {
      // A foreign algorithm is refused while parsing, whereas a foreign key is noticed at
      // decryption. The details after the prefix are left open.
      const std::string prefix = c.name == "jwe to another key"
                                     ? "failed to decrypt Active Directory account password: "
                                     : "failed to parse password JWE: ";
      EXPECT_TRUE(got.error().Message().starts_with(prefix)) << got.error().Message();
    }
    // Compared for the JWE rows too, where nullopt confirms that Active Directory puts no code in
    // front of them.
    EXPECT_EQ(got.error().FindCode(conjurshared::ConjurCodes::kDomain), c.code);
  }
}

TEST_F(ADAccountFetcherTest, AnEmptyPasswordIsAValue) {
  // Empty text must come back as a success, not be taken for a missing password.
  product_.password = "";
  EXPECT_EQ(Read(), "");
}

TEST_F(ADAccountFetcherTest, EmptyTokenWithCachedIdsFailsAtTheClient) {
  // This read fills both id caches, so the next one gets past the lookups without needing a
  // client.
  ASSERT_TRUE(Read());
  const int calls = static_cast<int>(product_.Calls().size());
  auto got = Read("");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(conjurshared::kAccessTokenRequired));
  // An unchanged count shows that the empty token was refused while the client was being built,
  // before the method list was requested.
  EXPECT_EQ(static_cast<int>(product_.Calls().size()), calls);
}

TEST(NewADAccountFetcher, RefusesAMissingClientFactory) {
  // The null factory is refused at once, so no read is needed to see the failure.
  auto f = NewADAccountFetcher(Context::Background(), nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "NewADAccountFetcher called with nil NewClient");
}

}  // namespace
}  // namespace brenvix::relay
