/*
 * Checks Wrapper against a scripted IssuerAPI, with no HTTP involved. Each test stores an
 * SDKOutcome in FakeAPI, calls through the Fixture, and then inspects the returned record, the
 * error's text and code, or what the fake recorded. The signer is real, so encrypted secrets are
 * actually decrypted on the way through.
 */
#include "token-issuer/apiclient/wrapper.h"

#include <gtest/gtest.h>

#include "platform/jose/jwe.h"
#include "token-issuer/errors/errors.h"
#include "token-issuer/signer/signer.h"

namespace brenvix::apiclient {
namespace {

namespace errors = tokenissuer::errors;
using std::chrono::seconds;

// One signer serves the whole test program. Secrets encrypted to its public key can therefore be
// decrypted by the wrapper of any Fixture.
const std::shared_ptr<const signer::Signer>& TestSigner() {
  static const auto s = *signer::NewSigner();
  return s;
}

// An IssuerAPI whose answers the test sets, recording what it was asked.
struct FakeAPI : IssuerAPI {
  SDKOutcome<xrm::WorkloadConnectionBecomeIssuerResponse> issuer_answer;
  SDKOutcome<xrm::WorkloadConnectionAPIKeyValidationMetadata> key_answer;
  // Both operations append here, so the entries follow call order across the two.
  std::vector<std::string> etags;
  // Holds the latest registration body and stays unset until a registration reaches the fake.
  std::optional<xrm::WorkloadConnectionBecomeIssuerRequest> body;

  SDKOutcome<xrm::WorkloadConnectionBecomeIssuerResponse> WorkloadConnectionBecomeIssuer(
      const Context&, const std::string&, const std::string&,
      const xrm::WorkloadConnectionBecomeIssuerRequest& b, const std::string& etag) override {
    etags.push_back(etag);
    body = b;
    // Returned by copy, so the same answer serves repeated calls until a test replaces it.
    return issuer_answer;
  }
  SDKOutcome<xrm::WorkloadConnectionAPIKeyValidationMetadata>
  GetWorkloadConnectionAPIKeyValidationMetadata(const Context&, const std::string&,
                                                const std::string&, const std::string&,
                                                const std::string& etag) override {
    etags.push_back(etag);
    return key_answer;
  }
};

HTTPAnswer Answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HTTPAnswer{status, std::move(headers)};
}

struct Fixture {
  // Must be declared before wrapper, whose initializer uses it; members are initialized in
  // declaration order. The fixture keeps its own pointer so that tests can change answers after
  // the wrapper exists.
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<Wrapper> wrapper =
      *Wrapper::NewAPIClientWrapper(api, NewSignerKeyHolder(TestSigner()));
  cache::WCUpdateResult Become(const std::string& etag = "") {
    return wrapper->BecomeIssuer(Context::Background(), "acme", "ci", etag);
  }
};

// Sets just the connection type, leaving tests to add an API key config where they need one.
std::shared_ptr<xrm::WorkloadConnectionBecomeIssuerResponse> Config(std::string type) {
  auto c = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
  c->WorkloadConnectionType = std::move(type);
  return c;
}

// Supplies one public key that parses, so a case fails only through the secret it passes in or the
// member it overwrites.
xrm::WorkloadConnectionAPIKeyConfig APIKeyConfig(std::string secret_jwe) {
  xrm::WorkloadConnectionAPIKeyConfig cfg;
  xrm::RawJSONWebKey k;
  k.Kty = "OKP";
  k.Crv = "Ed25519";
  k.X = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  k.Kid = "k1";
  cfg.WorkloadConnectionPublicKeys.Keys = std::vector<xrm::RawJSONWebKey>{k};
  cfg.SecretHashKey = std::move(secret_jwe);
  return cfg;
}

// The expected texts also show which argument is blamed, since each case passes one null and one
// valid argument.
TEST(Wrapper, ConstructionChecks) {
  EXPECT_EQ(
      Wrapper::NewAPIClientWrapper(nullptr, NewSignerKeyHolder(TestSigner())).error().Message(),
      "cannot create Wrapper: xrm.APIClient provided is nil");
  EXPECT_EQ(Wrapper::NewAPIClientWrapper(std::make_shared<FakeAPI>(), nullptr).error().Message(),
            "cannot create Wrapper: KeyHolder is nil");
}

TEST(Wrapper, BecomeIssuerSendsBothPublicKeysAndReadsETagAndLifetime) {
  Fixture f;
  // The answer spells the header "ETag" while the wrapper asks for "Etag", so this also covers the
  // case-blind lookup.
  f.api->issuer_answer = {Config("JWT"),
                          Answer(200, {{"ETag", "\"v1\""}, {"Cache-Control", "max-age=300"}}),
                          std::nullopt};
  auto r = f.Become("\"v0\"");
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.record->team_name, "acme");
  EXPECT_EQ(r.record->workload_connection_name, "ci");
  EXPECT_EQ(r.record->etag, "\"v1\"");
  EXPECT_EQ(r.record->ttl, seconds(300));
  // The caller's old tag goes out and the product's new one comes back: "v0" is sent, "v1" is
  // stored.
  EXPECT_EQ(f.api->etags, (std::vector<std::string>{"\"v0\""}));
  ASSERT_TRUE(f.api->body);
  EXPECT_EQ(f.api->body->PublicKey.Kty, "OKP");
  EXPECT_EQ(f.api->body->PublicKey.Crv, "Ed25519");
  EXPECT_FALSE(f.api->body->PublicKey.D);  // never the private half
  // The signing key is sent without a key id as well.
  EXPECT_FALSE(f.api->body->PublicKey.Kid);
  ASSERT_TRUE(f.api->body->EncryptionPublicKey);
  EXPECT_EQ(f.api->body->EncryptionPublicKey->Kty, "RSA");
  EXPECT_FALSE(f.api->body->EncryptionPublicKey->D);
}

TEST(Wrapper, CacheControlLifetimes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Duration ttl;
  };
  // The rows separate three outcomes: a stated max-age is used as is, a missing one gives -1 s
  // even if other directives are present, and an unreadable one gives zero. The lower-case name in
  // the second row must be found too.
  const Case cases[] = {
      {{{"Cache-Control", "max-age=300"}}, seconds(300)},
      {{{"cache-control", "max-age=0"}}, seconds(0)},
      {{{"Cache-Control", "no-cache"}}, -seconds(1)},
      {{}, -seconds(1)},
      {{{"Cache-Control", "max-age=abc"}}, seconds(0)},
  };
  for (const auto& c : cases) {
    HTTPAnswer a = Answer(200, c.headers);
    EXPECT_EQ(GetCacheTTL(&a), c.ttl);
  }
  EXPECT_EQ(GetCacheTTL(nullptr), seconds(0));
}

TEST(Wrapper, NotModifiedAndNotFoundCarryTheirCodes) {
  Fixture f;
  // No SDK error is set, so the not-modified error has to come from the status alone.
  f.api->issuer_answer = {nullptr, Answer(304), std::nullopt};
  auto nm = f.Become("\"v1\"");
  ASSERT_TRUE(nm.error);
  ASSERT_TRUE(nm.record);
  // The 304 had no Cache-Control header, hence the -1 s lifetime.
  EXPECT_EQ(nm.record->ttl, -seconds(1));
  EXPECT_EQ(nm.error->Message(),
            "BVX client returned that workload connection was not modified: data was not modified");
  EXPECT_TRUE(errors::HasCode(*nm.error, errors::kDataNotModified));

  // With an SDK error present, its text is placed between the wrapper's text and the code's.
  f.api->issuer_answer = {nullptr, Answer(404),
                          Error("got http status code 404, providing non-default result")};
  auto nf = f.Become();
  EXPECT_FALSE(nf.record);
  EXPECT_EQ(nf.error->Message(),
            "BVX client returned workload connection not found and error returned: got http status "
            "code 404, providing non-default result: workload connection not found");
  EXPECT_EQ(errors::FindInternalCode(*nf.error), errors::kWorkloadConnectionNotFound);

  // Without one, the message shrinks to the wrapper's text followed by the code's.
  f.api->issuer_answer = {nullptr, Answer(404), std::nullopt};
  EXPECT_EQ(f.Become().error->Message(),
            "BVX client returned workload connection not found: workload connection not found");

  // A failure with neither special status keeps the SDK's message unwrapped.
  f.api->issuer_answer = {nullptr, Answer(500), Error("500 Internal Server Error")};
  EXPECT_EQ(f.Become().error->Message(), "500 Internal Server Error");
}

// A 4xx other than 404, 408 and 429 is the product refusing the key, for
// both calls; anything else that fails (no answer included) is an outage.
TEST(Wrapper, RefusalsAreMarked) {
  struct Row {
    std::optional<int> status;
    bool refusal;
  };
  // The rows cover both ends of the 4xx range, the excluded 408 and 429, server errors, an error
  // that came with a 200, and no answer at all. The excluded 404 is missing because it takes the
  // not-found path and its message would differ.
  const Row rows[] = {{400, true},  {401, true},  {403, true},          {410, true},
                      {499, true},  {408, false}, {429, false},         {500, false},
                      {503, false}, {200, false}, {std::nullopt, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status.value_or(0));
    Fixture f;
    std::optional<HTTPAnswer> http;
    if (r.status) http = Answer(*r.status);
    const Error err("non-successful status code");
    f.api->issuer_answer = {nullptr, http, err};
    f.api->key_answer = {nullptr, http, err};
    // The errors are copied into the list, so they outlive the temporary results they are taken
    // from.
    for (const Error& got :
         {*f.Become().error,
          *f.wrapper->GetAPIKeyHashes(Context::Background(), "acme", "wc", "c", "").error}) {
      EXPECT_EQ(cache::IsRefusal(got), r.refusal);
      // Marking an error as a refusal must not alter its text.
      EXPECT_EQ(got.Message(), "non-successful status code");
    }
  }
}

TEST(Wrapper, APIKeyConnectionDecryptsTheSecretHashKey) {
  Fixture f;
  // Encrypts to the signer's own encryption key, which is the one the wrapper's KeyHolder can
  // open.
  auto jwe = *jose::EncryptJwe("pepper-bytes", TestSigner()->EncryptionPublicKey(),
                               jose::KeyManagement::kRsaOaep256);
  auto cfg = Config("API_KEY");
  cfg->ApiKeyConfig = APIKeyConfig(jwe);
  f.api->issuer_answer = {cfg, Answer(200), std::nullopt};
  auto r = f.Become();
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_TRUE(r.record->public_key_set);
  EXPECT_EQ(r.record->public_key_set->size(), 1u);
  EXPECT_EQ(std::string(r.record->secret_hash_key.begin(), r.record->secret_hash_key.end()),
            "pepper-bytes");
}

TEST(Wrapper, APIKeyConfigChecksInOrder) {
  Fixture f;
  // A valid JWE around an empty plaintext: it passes the check on the encrypted text, decrypts,
  // and fails on the result.
  auto empty_secret =
      *jose::EncryptJwe("", TestSigner()->EncryptionPublicKey(), jose::KeyManagement::kRsaOaep256);
  struct Case {
    std::string type;
    std::optional<xrm::WorkloadConnectionAPIKeyConfig> cfg;
    std::string want;  // "" = success without key material
  };
  xrm::WorkloadConnectionAPIKeyConfig no_keys;
  xrm::WorkloadConnectionAPIKeyConfig bad_key_no_secret = APIKeyConfig("");
  // Breaks the key and leaves the secret empty at once. The expected message names the secret,
  // which proves that check runs before keys are parsed.
  bad_key_no_secret.WorkloadConnectionPublicKeys.Keys->at(0).X = "!!";
  // The last two rows succeed because their type is not exactly "API_KEY": the lower-case spelling
  // needs no config, and the JWT row's undecryptable secret is never touched.
  const Case cases[] = {
      {"API_KEY", std::nullopt, "api key config is nil"},
      {"API_KEY", no_keys, "api key config has no public keys"},
      {"API_KEY", bad_key_no_secret, "api key secret_hash_key is empty"},
      {"API_KEY", APIKeyConfig("not a jwe"), "decrypt api key secret_hash_key: "},
      {"API_KEY", APIKeyConfig(empty_secret), "api key secret_hash_key is empty"},
      {"api_key", std::nullopt, ""},
      {"JWT", APIKeyConfig("x"), ""},
  };
  for (const auto& c : cases) {
    auto cfg = Config(c.type);
    cfg->ApiKeyConfig = c.cfg;
    f.api->issuer_answer = {cfg, Answer(200), std::nullopt};
    auto r = f.Become();
    if (c.want.empty()) {
      ASSERT_FALSE(r.error) << c.type;
      EXPECT_FALSE(r.record->public_key_set);
      EXPECT_TRUE(r.record->secret_hash_key.empty());
    } else {
      ASSERT_TRUE(r.error) << c.want;
      // Only the start is compared, since the decryption row ends in a cause worded by the JWE
      // code.
      EXPECT_TRUE(r.error->Message().starts_with(c.want)) << r.error->Message();
      // A bad configuration has no internal code, so it cannot be mistaken for a missing
      // connection.
      EXPECT_FALSE(errors::FindInternalCode(*r.error)) << c.want;
    }
  }
}

TEST(Wrapper, APIKeyHashes) {
  Fixture f;
  auto meta = std::make_shared<xrm::WorkloadConnectionAPIKeyValidationMetadata>();
  meta->Id = "key1";
  // The weak tag has to be stored verbatim, prefix and quotes included.
  f.api->key_answer = {meta, Answer(200, {{"Etag", "W/\"k\""}}), std::nullopt};
  auto ok = f.wrapper->GetAPIKeyHashes(Context::Background(), "acme", "wc1", "c1", "");
  ASSERT_FALSE(ok.error);
  EXPECT_EQ(ok.record->metadata->Id, "key1");
  EXPECT_EQ(ok.record->etag, "W/\"k\"");

  // Unlike the 304 in the registration test, this one has a max-age, so the record returned with
  // the error takes 9 s from it.
  f.api->key_answer = {nullptr, Answer(304, {{"Cache-Control", "max-age=9"}}), std::nullopt};
  auto nm = f.wrapper->GetAPIKeyHashes(Context::Background(), "acme", "wc1", "c1", "W/\"k\"");
  EXPECT_EQ(nm.record->ttl, seconds(9));
  EXPECT_EQ(nm.error->Message(),
            "BVX client returned that api key was not modified: data was not modified");

  f.api->key_answer = {nullptr, Answer(404), std::nullopt};
  auto nf = f.wrapper->GetAPIKeyHashes(Context::Background(), "acme", "wc1", "c1", "");
  EXPECT_EQ(nf.error->Message(), "BVX client returned api key not found: api key not found");
  // The code differs from the one for a missing connection, so callers can tell which of the two
  // is gone.
  EXPECT_EQ(errors::FindInternalCode(*nf.error), errors::kAPIKeyNotFound);
}

}  // namespace
}  // namespace brenvix::apiclient
