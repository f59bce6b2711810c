/*
 * Runs the fetcher against a fake product plugged into its two API calls. The fake records each
 * call and, unless told otherwise, encrypts its secret to the public key it was sent, so the
 * decryption in Perform really takes place. The fixture shares one clock, product and fetcher
 * between the reads of a test, which lets tests watch the lookup cache; table tests that need an
 * empty cache build a fetcher per case. Many messages are compared as whole text, so rewording an
 * error in the fetcher or the cache breaks them.
 */
#include "token-issuer/relay/static_secret_fetcher.h"

#include <gtest/gtest.h>

#include <mutex>

#include "token-issuer/conjurshared/errcode.h"
#include "token-issuer/relay/fetcher_test_support.h"

namespace brenvix::relay {
namespace {

using namespace std::chrono_literals;
using testing::EncryptTo;
using testing::Encrypter;

// The product's secret endpoints, answering from its fields and recording
// every call with the token it carried.
struct SecretCall {
  std::string op, team, token, body;
  // Empty for a resolve, which is the call that finds them.
  SecretIDs ids;
};

class FakeSecretProduct : public testing::CallLog<SecretCall> {
 public:
  using Call = SecretCall;

  // Status and error are set apart: both together make a refused call, an error without a status
  // makes a call that got no answer.
  std::optional<int> resolve_status = 200;
  std::optional<Error> resolve_error;
  std::optional<int> reveal_status = 200;
  std::optional<Error> reveal_error;
  std::string secret = R"({"username":"svc","password":"pa55","empty":""})";
  Encrypter how = Encrypter::kOwn;
  // Replaces the encrypted secret; "<none>" leaves secret_jwe out.
  std::optional<std::string> jwe;

  // The lambdas hold this, so the product must outlive any fetcher built from them. They read the
  // fields at each call, so a test may change them between two reads.
  StaticSecretAPI Api() {
    StaticSecretAPI api;
    api.ResolveSecretOrFolder = [this](const Context&, xrm::APIClient& client,
                                       const std::string& team,
                                       const xrm::ResolveSecretOrFolderRequest& body) {
      // Recorded before the outcome is chosen, so failed calls count too.
      Record({"resolve", team, testing::TokenOf(client), *body.MarshalJSON(), {}});
      ProductAnswer<xrm::ResolveSecretOrFolderResponse> a{std::nullopt, resolve_status,
                                                          resolve_error};
      // Only an error drops the result. A bad status alone still comes with one, and the fetcher
      // has to refuse it by the status.
      if (!resolve_error) {
        xrm::ResolveSecretOrFolderResponse r;
        r.Id = "sec-1";
        r.ResourceGroup.Id = "rg-1";
        r.Project.Id = "pr-1";
        a.result = r;
      }
      return a;
    };
    api.RevealSecret = [this](const Context&, xrm::APIClient& client, const std::string& team,
                              const SecretIDs& ids, const xrm::SecretRevealRequest& body) {
      Record({"reveal", team, testing::TokenOf(client), *body.MarshalJSON(), ids});
      ProductAnswer<xrm::SecretRevealResponse> a{std::nullopt, reveal_status, reveal_error};
      if (!reveal_error) {
        xrm::SecretRevealResponse r;
        // An unset optional compares unequal to the text, so the default case gets in here and
        // encrypts the secret.
        if (jwe != "<none>") {
          r.SecretJwe = jwe ? *jwe : EncryptTo(*body.PublicKey, secret, how);
        }
        a.result = r;
      }
      return a;
    };
    return api;
  }
};

// By position: host, team, resource group, project, an empty folder path, secret, attribute.
const conjurshared::StaticSecretConfig kTarget{
    "https://pam.example:8443", "team-a", "RG", "P", "", "S", "password"};

class StaticSecretFetcherTest : public testing::KeyCopyTest {
 protected:
  void SetUp() override {
    KeyCopyTest::SetUp();
    // The cache runs on clock_, so its lifetimes pass by Advance and not by waiting.
    auto f = NewStaticSecretFetcher(Context::Background(), NewXRMClient,
                                    {.api = product_.Api(), .cache = {.clock = &clock_}});
    ASSERT_TRUE(f) << f.error().Message();
    fetcher_ = *f;
  }
  Result<std::string> Read(conjurshared::StaticSecretConfig cfg = kTarget,
                           std::string token = "tok") {
    return fetcher_->Perform(Context::Background(), cfg, keys_.Fetcher(), token);
  }

  // Clock and product are declared before fetcher_ and so destroyed after it, since it holds
  // pointers to both.
  FakeClock clock_;
  FakeSecretProduct product_;
  std::shared_ptr<StaticSecretFetcher> fetcher_;
};

// A first read makes two calls in order: the resolve, then the reveal with the ids the resolve
// returned.
TEST_F(StaticSecretFetcherTest, RevealsTheAttributeFromTheProductsJwe) {
  product_.how = Encrypter::kOracle;  // the product's JWE made by an independent implementation
  auto value = Read();
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "pa55");

  auto calls = product_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "resolve");
  EXPECT_EQ(calls[0].team, "team-a");
  EXPECT_EQ(calls[0].token, "tok");
  // The empty folder path is sent, not left out; no id, no folder name.
  EXPECT_EQ(calls[0].body,
            R"({"parent_folder_path":"","project":{"name":"P","type":"project"},)"
            R"("resource_group":{"name":"RG","type":"resource_group"},"secret_name":"S"})");
  EXPECT_EQ(calls[1].op, "reveal");
  EXPECT_EQ(calls[1].token, "tok");
  EXPECT_EQ(calls[1].ids, (SecretIDs{"rg-1", "pr-1", "sec-1"}));
  EXPECT_EQ(calls[1].body,
            R"({"public_key":)" + *testing::TestPair().RawPublicKey.MarshalJSON() + "}");
  // One key copy is asked for, under the product's address with its port.
  EXPECT_EQ(keys_.Scopes(), std::vector<std::string>{"https://pam.example:8443"});
}

TEST_F(StaticSecretFetcherTest, AttributesShareOneLookupForItsLifetime) {
  auto cfg = kTarget;
  ASSERT_EQ(Read(cfg), "pa55");
  cfg.AttributeName = "username";
  // Another attribute and another token still hit the same ids, as neither is part of the lookup
  // key.
  ASSERT_EQ(Read(cfg, "other-token"), "svc");
  EXPECT_EQ(product_.Count("resolve"), 1);
  EXPECT_EQ(product_.Count("reveal"), 2);
  EXPECT_EQ(product_.Calls().back().token, "other-token");  // the reveal is the caller's own

  // The entry still serves at exactly 55 s and is gone 1 ns later. The read at 55 s does not
  // prolong it, or the last read would not resolve again.
  clock_.Advance(55s);
  ASSERT_EQ(Read(cfg), "svc");
  EXPECT_EQ(product_.Count("resolve"), 1);
  clock_.Advance(1ns);
  ASSERT_EQ(Read(cfg), "svc");
  EXPECT_EQ(product_.Count("resolve"), 2);
}

TEST_F(StaticSecretFetcherTest, PicksTheAttributeOutOfTheSecretsObject) {
  struct Case {
    std::string secret, attribute, value, error;
    std::optional<std::int32_t> code;
  };
  // An empty value is a success, not a missing attribute, and names match by case, so "A" does not
  // find "a".
  const std::vector<Case> cases = {
      {R"({"a":"1","b":""})", "b", "", "", std::nullopt},
      {R"({"a":"1"})", "A", "", "attribute \"A\": secret attribute not found", 6003},
      {"null", "a", "", "attribute \"a\": secret attribute not found", 6003},
      {R"({"a":"1","n":2})", "a", "", "failed to unmarshal secret: member \"n\" is not text",
       std::nullopt},
      {R"({"a":["1"]})", "a", "", "failed to unmarshal secret: member \"a\" is not text",
       std::nullopt},
      {R"(["a"])", "a", "", "failed to unmarshal secret: the secret is not a JSON object",
       std::nullopt},
      {"pa55 not json", "a", "", "failed to unmarshal secret: the secret is not valid JSON",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    // The ids stay cached after the first case; the new secret shows because each read reveals
    // again.
    product_.secret = c.secret;
    auto cfg = kTarget;
    cfg.AttributeName = c.attribute;
    auto got = Read(cfg);
    // The first case has neither value nor error, so the empty error text is what marks success.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.value);
      continue;
    }
    ExpectFailed(got, c.error, c.code);
  }
}

TEST_F(StaticSecretFetcherTest, RefusesJwesOfOtherAlgorithmsOrKeys) {
  // A second key pair, to encrypt a well-formed JWE that the relay's key cannot open.
  auto other = jose::GenerateRsa(2048);
  ASSERT_TRUE(other);
  auto other_raw = RawPublicKeyOf(*other);
  ASSERT_TRUE(other_raw);
  struct Case {
    std::string name, jwe, prefix;
  };
  // The two algorithm cases each change one half of the pair and are encrypted to the right key,
  // yet fail as parse errors. The wrong key shows only at decryption.
  const std::vector<Case> cases = {
      {"no secret_jwe", "<none>", "failed to parse JWE: "},
      {"not a JWE", "abc.def", "failed to parse JWE: "},
      {"A128GCM", EncryptTo(testing::TestPair().RawPublicKey, "{}", Encrypter::kOwn,
                            "RSA-OAEP-256", "A128GCM"),
       "failed to parse JWE: "},
      {"RSA-OAEP", EncryptTo(testing::TestPair().RawPublicKey, "{}", Encrypter::kOracle,
                             "RSA-OAEP", "A256GCM"),
       "failed to parse JWE: "},
      {"another key", EncryptTo(*other_raw, R"({"password":"x"})"), "failed to decrypt secret: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    product_.jwe = c.jwe;
    auto got = Read();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
    // None of these failures carries a code of this domain.
    EXPECT_EQ(got.error().FindCode(conjurshared::ConjurCodes::kDomain), std::nullopt);
  }
}

TEST_F(StaticSecretFetcherTest, FailedCallsCarryTheCodeOfTheirStatus) {
  struct Case {
    std::string name;
    std::optional<int> resolve_status;
    bool resolve_fails;
    std::optional<int> reveal_status;
    bool reveal_fails;
    std::string message;
    std::optional<std::int32_t> code;
  };
  // Resolve failures pass through the cache and carry its wrapping; reveal failures do not. A call
  // without an answer has code 6008 on resolve but none on reveal. The 201 case shows that a
  // success status other than the expected one is refused even without an error.
  const std::vector<Case> cases = {
      {"resolve 404", 404, true, 200, false,
       "failed to resolve secret: cache.update: cache.update: failed to update from external: "
       "failed to resolve secret (404): not found from Brenvix service: product said no",
       6009},
      {"resolve transport", std::nullopt, true, 200, false,
       "failed to resolve secret: cache.update: cache.update: failed to update from external: "
       "request failed: failed to resolve resource: product said no",
       6008},
      {"reveal 403", 200, false, 403, true,
       "failed to reveal secret (403): unauthorized access to Brenvix service: product said no",
       6014},
      {"reveal 429", 200, false, 429, true,
       "failed to reveal secret (429): rate limit exceeded: product said no", 6013},
      {"reveal transport", 200, false, std::nullopt, true,
       "failed to reveal secret: product said no", std::nullopt},
      {"reveal 201", 200, false, 201, false,
       "failed to reveal secret (201): internal error from Brenvix service: unexpected status "
       "code 201",
       6010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new product and fetcher for each case, since all use the same target and cached ids or a
    // back-off would carry over.
    FakeSecretProduct product;
    product.resolve_status = c.resolve_status;
    if (c.resolve_fails) product.resolve_error = Error("product said no");
    product.reveal_status = c.reveal_status;
    if (c.reveal_fails) product.reveal_error = Error("product said no");
    auto f = NewStaticSecretFetcher(Context::Background(), NewXRMClient, {.api = product.Api()});
    ASSERT_TRUE(f);
    auto got = (*f)->Perform(Context::Background(), kTarget, keys_.Fetcher(), "tok");
    ExpectFailed(got, c.message, c.code);
  }
}

// A product that fails is not asked again for the key until the back-off
// has passed; an answer that may be about the caller's token is asked again
// by the next caller at once.
TEST_F(StaticSecretFetcherTest, OnlyAFailingProductBacksTheLookupOff) {
  struct Case {
    const char* name;
    std::optional<int> status;
    // 1 means the second read failed without asking the product, 2 that it asked again.
    int calls;  // resolve calls for two reads in a row
  };
  const Case cases[] = {
      {"500", 500, 1}, {"429", 429, 1}, {"no answer", std::nullopt, 1},
      {"401", 401, 2}, {"403", 403, 2}, {"404", 404, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never advanced, so no back-off can run out between the two reads.
    FakeClock clock;
    FakeSecretProduct product;
    // The listed statuses come without an error, so the status alone must make the load fail and
    // decide on the back-off.
    product.resolve_status = c.status;
    if (!c.status) product.resolve_error = Error("connection refused");
    auto f = NewStaticSecretFetcher(Context::Background(), NewXRMClient,
                                    {.api = product.Api(), .cache = {.clock = &clock}});
    ASSERT_TRUE(f);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE((*f)->Perform(Context::Background(), kTarget, keys_.Fetcher(), "tok"));
    }
    EXPECT_EQ(product.Count("resolve"), c.calls);
  }
}

TEST_F(StaticSecretFetcherTest, EmptyTokenFailsWithItsCodeCachedOrNot) {
  // With nothing cached the client is built inside the loader, so the refusal comes back in the
  // cache's wrapping.
  auto uncached = Read(kTarget, "");
  ASSERT_FALSE(uncached);
  EXPECT_EQ(uncached.error().FindCode(conjurshared::ConjurCodes::kDomain), 6015);
  EXPECT_TRUE(uncached.error().Message().starts_with("failed to resolve secret: cache.update:"));

  // A good read fills the cache, so the next one gets as far as building its own client.
  ASSERT_TRUE(Read());
  auto cached = Read(kTarget, "");
  ASSERT_FALSE(cached);
  EXPECT_TRUE(cached.error().SameAs(conjurshared::kAccessTokenRequired));  // bare, unwrapped
  // The one reveal belongs to the good read.
  EXPECT_EQ(product_.Count("reveal"), 1);
}

TEST_F(StaticSecretFetcherTest, KeyCopyFailureIsReportedWithoutACode) {
  keys_.Fail();
  auto got = Read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to get RSA key pair: fetching RSA key pair: context deadline exceeded");
  EXPECT_EQ(got.error().FindAnyCode(), std::nullopt);
  // The key copy is fetched before the reveal, so a failure there sends nothing.
  EXPECT_EQ(product_.Count("reveal"), 0);
}

TEST_F(StaticSecretFetcherTest, NothingSecretReachesTheLog) {
  testing::LogCapture log;
  // The number makes the read fail after decryption, when the password is already in plain text.
  product_.secret = R"({"password":"hunter2-secret","n":7})";
  EXPECT_FALSE(Read(kTarget, "tok-secret-123"));  // the unmarshal failure
  product_.resolve_status = 500;
  product_.resolve_error = Error("boom");
  // The first read cached the ids of the usual name; a new name forces a load, which now fails.
  auto other = kTarget;
  other.SecretName = "uncached";
  EXPECT_FALSE(Read(other, "tok-secret-123"));  // the cache logs the failed load
  const std::string text = log.Text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-secret-123"), std::string::npos) << text;
}

TEST(NewStaticSecretFetcher, RefusesAMissingClientFactory) {
  // The missing factory is refused at construction, not at the first read.
  auto f = NewStaticSecretFetcher(Context::Background(), nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "NewStaticSecretFetcher called with nil NewClient");
}

}  // namespace
}  // namespace brenvix::relay
