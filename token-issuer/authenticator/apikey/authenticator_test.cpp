/*
 * Drives the API-key authenticator end to end against a fake hash cache and signing keys made for
 * the test. A request first goes through ExtractWorkloadIdentityDocument, which turns its text
 * into a parsed key, and then through AuthenticateAndExtractFields, which checks the signature,
 * fetches the stored hash record, compares the secret and yields identity and claims. The fixture
 * holds one config, one cache and one list of captured log lines, and the tests change these
 * before a run to provoke a given outcome. Refusals are told apart by internal code and message,
 * and lookups by the calls the fake cache has recorded.
 */
#include "token-issuer/authenticator/apikey/authenticator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <mutex>

#include "platform/core/json_reader.h"
#include "token-issuer/authenticator/apikey/test_keys.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::apikey {
namespace {

namespace ec = tokenissuer::errors;
using testing::Signer;
using testing::HashB64;
using testing::Text;
using tokenissuer::api::models::IssueRequest;
using tokenissuer::models::APIKeyHashRecord;

// Gives 0 when the error carries no internal code, so an expected non-zero code also proves that a
// code is attached.
std::int32_t CodeOf(const Error& e) {
  auto c = ec::FindInternalCode(e);
  return c ? c->code() : 0;
}

// Records the log lines written through it.
class CapturingHandler final : public logging::Handler {
 public:
  struct Line {
    std::string message;
    std::vector<std::string> keys;
  };
  // The line list is shared, not owned alone: handlers derived through WithAttrs or WithGroup
  // append to the same vector, so the fixture sees lines written by derived loggers too.
  explicit CapturingHandler(std::shared_ptr<std::vector<Line>> lines,
                            std::vector<logging::Attr> attrs = {})
      : lines_(std::move(lines)), attrs_(std::move(attrs)) {}
  bool Enabled(const Context&, logging::Level) const override { return true; }
  void Handle(const Context&, const logging::Record& r) const override {
    Line l{r.message, {}};
    // Keys bound earlier through WithAttrs come first, then those of the record itself. Values are
    // dropped, so tests can check which attributes were logged but not what they held.
    for (const auto& a : attrs_) l.keys.push_back(a.key);
    for (const auto& a : r.attrs) l.keys.push_back(a.key);
    lines_->push_back(std::move(l));
  }
  std::shared_ptr<const logging::Handler> WithAttrs(
      std::vector<logging::Attr> attrs) const override {
    // Works on a copy, because the parent handler may still be in use and must not gain the
    // child's attributes.
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<CapturingHandler>(lines_, std::move(all));
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string) const override {
    // The group name is dropped, so keys logged inside a group are recorded without a prefix.
    return std::make_shared<CapturingHandler>(lines_, attrs_);
  }

 private:
  std::shared_ptr<std::vector<Line>> lines_;
  std::vector<logging::Attr> attrs_;
};

class FakeHashCache final : public APIKeyHashCache {
 public:
  Result<std::shared_ptr<const APIKeyHashRecord>> GetOrLoad(const Context&, const std::string& team,
                                                            const std::string& wc_id,
                                                            const std::string& cred_id) override {
    // The call is noted before the error is looked at, so failed lookups count as well. The joined
    // form team|connection|credential lets a test compare all three arguments as one string.
    calls.push_back(team + "|" + wc_id + "|" + cred_id);
    // A set error wins over a set record, so a test can inject a failure without clearing the
    // fixture's default record.
    if (error) return Fail(*error);
    return record;
  }
  std::vector<std::string> calls;
  std::shared_ptr<const APIKeyHashRecord> record;
  std::optional<Error> error;
};

const std::vector<unsigned char> kPepper(32, 0x11);

class APIKeyAuthTest : public ::testing::Test {
 protected:
  APIKeyAuthTest() {
    // Swaps the process-wide logger. The old one was already saved by the initializer of
    // previous_, which runs before this body, and the destructor puts it back so later tests are
    // not captured here.
    logging::SetLogger(logging::Logger(std::make_shared<CapturingHandler>(lines_)));
    config_->WorkloadConnectionType = "API_KEY";
    config_->TeamId = "team-id-1";
    config_->WorkloadConnectionId = "wc-9";
    config_->WorkloadIdentityClaim = "sub";
    // Version and hash both match key_, which is made with version 7, so an untouched fixture
    // accepts the key and each test needs to break just one thing.
    cache_->record = Record(7, HashB64(kPepper, key_.Secret));
  }
  ~APIKeyAuthTest() override { logging::SetLogger(previous_); }

  static std::shared_ptr<const APIKeyHashRecord> Record(
      std::int32_t version, std::string hash,
      std::optional<std::int32_t> next_version = std::nullopt,
      std::optional<std::string> next_hash = std::nullopt) {
    auto m = std::make_shared<xrm::WorkloadConnectionAPIKeyValidationMetadata>();
    m->Id = "wak-123";
    // The "sub" entry collides on purpose with the configured identity claim, to show that a
    // record cannot choose its own identity through its claims.
    m->SetClaims({{"env", "prod"}, {"sub", "spoofed"}});
    m->SecretHashVersion = version;
    m->SecretHash = std::move(hash);
    m->NextSecretHashVersion = next_version;
    m->NextSecretHash = std::move(next_hash);
    auto r = std::make_shared<APIKeyHashRecord>();
    r->metadata = std::move(m);
    return r;
  }

  // Hands over config_ and cache_ as shared pointers, so the tests keep their own handle on the
  // objects the authenticator uses.
  std::unique_ptr<Authenticator> New() {
    auto a =
        Authenticator::NewAuthenticator("team-a", signer_.PublicSet(), kPepper, cache_, config_);
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return a ? std::move(*a) : nullptr;
  }

  // Takes a key text through both steps and returns the first error met. A new authenticator is
  // built on each call, so changes made to config_ or cache_ between two runs apply to the second.
  Result<tokenissuer::models::WorkloadAuthDetails> Run(const std::string& text,
                                                       std::string type = "api_key") {
    auto a = New();
    IssueRequest r;
    r.credential_type = std::move(type);
    r.api_key = text;
    auto doc = a->ExtractWorkloadIdentityDocument(Context::Background(), r);
    if (!doc) return Fail(doc.error());
    return a->AuthenticateAndExtractFields(Context::Background(), *doc);
  }

  logging::Logger previous_ = logging::GetLogger();
  std::shared_ptr<std::vector<CapturingHandler::Line>> lines_ =
      std::make_shared<std::vector<CapturingHandler::Line>>();
  Signer signer_;
  APIKey key_ = signer_.Make(7);
  std::shared_ptr<xrm::WorkloadConnectionBecomeIssuerResponse> config_ =
      std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
  std::shared_ptr<FakeHashCache> cache_ = std::make_shared<FakeHashCache>();
};

TEST_F(APIKeyAuthTest, GoodKeyGivesRecordIdentityAndClaims) {
  // The type is given in upper case here and in lower case by Run's default; both spellings have
  // to be accepted.
  auto d = Run(Text(key_), "API_KEY");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->identity, "wak-123");
  ASSERT_EQ(d->fields.size(), 2u);
  EXPECT_EQ(d->fields.at("env").AsString(), "prod");
  EXPECT_EQ(d->fields.at("sub").AsString(),
            "wak-123");  // the record's claim of that name is replaced
  // Exactly one lookup, made with the team name passed to the constructor ("team-a") and not with
  // the config's TeamId ("team-id-1").
  EXPECT_EQ(cache_->calls, std::vector<std::string>{"team-a|wc-9|a0a1a2a3a4a5a6a7"});
}

// The presented key has version 7 throughout. The record's current version is tried and then its
// next one; for instance with current 6 and next 7 the secret is compared with the next hash.
// Unusable stored data gives 2000 and is logged, while a plain mismatch gives 2125.
TEST_F(APIKeyAuthTest, HashVersions) {
  const std::string good = HashB64(kPepper, key_.Secret);
  // Same version but another secret, so this hash is well formed and fails on comparison alone.
  const std::string wrong = HashB64(kPepper, signer_.Make(7, 0x01).Secret);
  struct Case {
    std::string name;
    std::shared_ptr<const APIKeyHashRecord> record;
    std::int32_t code;  // 0 = accepted
  };
  // In the "neither version" case both hashes are right and the key is still refused, since the
  // version decides which hash may be used. The url-alphabet case swaps the first four characters
  // and so keeps the length, leaving the alphabet as the sole defect. "short" is valid base64 of
  // five bytes, hence a mismatch and not an unusable hash.
  const Case cases[] = {
      {"current version", Record(7, good, 8, wrong), 0},
      {"next version during rotation", Record(6, wrong, 7, good), 0},
      {"empty current hash falls through to next", Record(7, "", 7, good), 0},
      {"neither version", Record(5, good, 6, good), 2125},
      {"next version without next hash", Record(6, good, 7, std::nullopt), 2125},
      {"right version, wrong secret", Record(7, wrong), 2125},
      {"stored hash not padded base64", Record(7, good.substr(0, good.size() - 1)), 2000},
      {"stored hash in url alphabet", Record(7, "_-_-" + good.substr(4)), 2000},
      {"stored hash decodes to nothing", Record(7, "===="), 2000},
      {"stored hash of another length", Record(7, base64::Encode("short", base64::kStd)), 2125},
      {"record without metadata", std::make_shared<APIKeyHashRecord>(), 2125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines pile up across cases otherwise, and the check for exactly one line below would fail
    // from the second unusable hash on.
    lines_->clear();
    cache_->record = c.record;
    auto d = Run(Text(key_));
    if (c.code == 0) {
      EXPECT_TRUE(d.has_value()) << d.error().Message();
      continue;
    }
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(CodeOf(d.error()), c.code);
    EXPECT_EQ(d.error().Message(), ec::ErrCodeInternal(c.code).Error());  // a bare code
    if (c.code == 2000) {
      ASSERT_EQ(lines_->size(), 1u);
      EXPECT_EQ((*lines_)[0].message, "cached secret hash is unusable");
      // A superset match, so the log line may gain further attributes without breaking this test.
      EXPECT_THAT((*lines_)[0].keys, ::testing::IsSupersetOf({"component", "teamID", "wlConnID"}));
    }
  }
}

// The stored hash is HMAC-SHA3-256 under the pepper for peppers of every
// length around SHA3-256's block of 136 bytes (longer ones are hashed
// first), and a pepper differing in its last byte gives another hash.
TEST_F(APIKeyAuthTest, PeppersOfEveryLengthAroundTheHashBlock) {
  // Besides 136 itself the list covers twice the block, 272, with a neighbour on each side.
  for (std::size_t len : {1u, 2u, 31u, 32u, 33u, 64u, 100u, 134u, 135u, 136u, 137u, 138u, 200u,
                          271u, 272u, 273u, 1000u}) {
    SCOPED_TRACE(len);
    std::vector<unsigned char> pepper(len);
    // Mixing the length into the pattern gives peppers of different lengths different contents: at
    // length 136 byte 5 is 5 * 31 + 136 = 291, stored as 35.
    for (std::size_t i = 0; i < len; ++i) pepper[i] = static_cast<unsigned char>(i * 31 + len);
    std::vector<unsigned char> other = pepper;
    // Needs a non-empty pepper, which holds because the shortest length is 1.
    other.back() ^= 1;
    for (const auto& [stored, code] :
         {std::pair{HashB64(pepper, key_.Secret), 0}, {HashB64(other, key_.Secret), 2125}}) {
      cache_->record = Record(7, stored);
      // Built directly because New() always passes kPepper.
      auto a =
          Authenticator::NewAuthenticator("team-a", signer_.PublicSet(), pepper, cache_, config_);
      ASSERT_TRUE(a.has_value());
      IssueRequest r;
      r.credential_type = "api_key";
      r.api_key = Text(key_);
      auto doc = (*a)->ExtractWorkloadIdentityDocument(Context::Background(), r);
      ASSERT_TRUE(doc.has_value());
      auto d = (*a)->AuthenticateAndExtractFields(Context::Background(), *doc);
      if (code == 0) {
        EXPECT_TRUE(d.has_value()) << d.error().Message();
      } else {
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(CodeOf(d.error()), code);
      }
    }
  }
}

// The signature is checked before the cache is asked, so a key that was never issued cannot cause
// a load. Moving the lookup forward would make the final check on the calls fail.
TEST_F(APIKeyAuthTest, BadSignatureCostsNoLookup) {
  Signer stranger;
  APIKey forged = key_;
  // The signature is kept while one bit of the secret changes, which shows that the secret is
  // among the signed bytes.
  forged.Secret[0] ^= 1;
  for (const std::string& text : {Text(stranger.Make(7)), Text(forged)}) {
    auto d = Run(text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(CodeOf(d.error()), 2124);
    EXPECT_EQ(d.error().Message(), "invalid api key signature");
  }
  EXPECT_TRUE(cache_->calls.empty());
}

TEST_F(APIKeyAuthTest, CacheFailureIsReturnedUnchanged) {
  cache_->error = ec::kAPIKeyNotFound.Wrap(Error("product answered 404"));
  auto d = Run(Text(key_));
  ASSERT_FALSE(d.has_value());
  // The cache's error must come through as the same error, not a new one with equal text, so its
  // wrapped cause is kept. The code 2121 is still found through the wrapping.
  EXPECT_TRUE(d.error().SameAs(*cache_->error));
  EXPECT_EQ(CodeOf(d.error()), 2121);
}

TEST_F(APIKeyAuthTest, ExtractChecks) {
  auto a = New();
  IssueRequest r;
  // The key text is valid here, so the refusal can come from the type alone.
  r.credential_type = "jwt";
  r.api_key = Text(key_);
  auto doc = a->ExtractWorkloadIdentityDocument(Context::Background(), r);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(CodeOf(doc.error()), 2106);
  EXPECT_EQ(doc.error().Message(), "credential type mismatch");

  r.credential_type = "api_key";
  r.api_key.reset();
  doc = a->ExtractWorkloadIdentityDocument(Context::Background(), r);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(CodeOf(doc.error()), 2122);
  EXPECT_EQ(doc.error().Message(), "missing api key credential");

  // The prefix with nothing after it counts as a malformed key (2123), unlike an absent one
  // (2122).
  r.api_key = "bvxkey_v1_";
  doc = a->ExtractWorkloadIdentityDocument(Context::Background(), r);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(CodeOf(doc.error()), 2123);

  // Skips extraction and passes a document that holds a string in place of a parsed key. The
  // caller gets a generic message, and the detail goes to the log.
  auto wrong =
      a->AuthenticateAndExtractFields(Context::Background(), IdentityDocument(std::string("jwt")));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "unknown internal error");
  // Nothing was cleared since the start of the test, so this also proves that the three refused
  // extractions logged nothing.
  ASSERT_EQ(lines_->size(), 1u);
  EXPECT_EQ((*lines_)[0].message, "identity document is not *APIKey");
  EXPECT_THAT((*lines_)[0].keys, ::testing::Contains("type"));
  EXPECT_TRUE(cache_->calls.empty());
}

TEST_F(APIKeyAuthTest, CedarPolicyDecides) {
  // The record's env claim is "prod", so this permit does not match, and Cedar denies when no
  // permit applies. The second policy matches both the claim and the record's id as principal.
  config_->CedarPolicy =
      R"(permit(principal, action, resource) when { principal.env == "staging" };)";
  auto d = Run(Text(key_));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(CodeOf(d.error()), 2120);
  config_->CedarPolicy =
      R"(permit(principal == Workload::"wak-123", action, resource) when { principal.env == "prod" };)";
  EXPECT_TRUE(Run(Text(key_)).has_value());
}

TEST_F(APIKeyAuthTest, ConstructionChecksInOrder) {
  auto set = signer_.PublicSet();
  auto empty_set = std::make_shared<const jose::JwkSet>();
  // Copies are altered so that config_ stays valid for the cases and the authenticator built from
  // it below.
  auto no_id = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>(*config_);
  no_id->WorkloadConnectionId.clear();
  auto no_claim = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>(*config_);
  no_claim->WorkloadIdentityClaim.clear();
  const std::vector<unsigned char> none;
  struct Case {
    Result<std::unique_ptr<Authenticator>> got;
    std::string want;
  };
  // Several cases break more than one argument, and the expected message names the check that runs
  // first. With both the pepper and the cache missing the pepper is reported; with both the cache
  // and the claim missing, the cache.
  Case cases[] = {
      {Authenticator::NewAuthenticator("", nullptr, none, nullptr, nullptr),
       "invalid configuration: missing workload connection config"},
      {Authenticator::NewAuthenticator("", nullptr, none, nullptr, no_id),
       "invalid configuration: missing workload connection id"},
      {Authenticator::NewAuthenticator("", set, kPepper, cache_, config_),
       "invalid configuration: missing team name"},
      {Authenticator::NewAuthenticator("t", nullptr, kPepper, cache_, config_),
       "invalid configuration: missing public keys"},
      {Authenticator::NewAuthenticator("t", empty_set, kPepper, cache_, config_),
       "invalid configuration: missing public keys"},
      {Authenticator::NewAuthenticator("t", set, none, nullptr, config_),
       "invalid configuration: missing secret hash pepper key"},
      {Authenticator::NewAuthenticator("t", set, kPepper, nullptr, no_claim),
       "invalid configuration: missing api key hash cache"},
      {Authenticator::NewAuthenticator("t", set, kPepper, cache_, no_claim),
       "invalid configuration: missing workload identity claim"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
    // Configuration errors carry no internal code, which sets them apart from the refusals of a
    // request.
    EXPECT_FALSE(ec::FindInternalCode(c.got.error()).has_value());
  }
  auto a = New();
  EXPECT_EQ(a->GetConfig(), config_);
  EXPECT_EQ(a->JWKProof(), "");
  // The proof is read from the shared config at the time of the call, so a signature set after
  // construction is seen.
  config_->Signature = "sig-proof";
  EXPECT_EQ(a->JWKProof(), "sig-proof");
}

// A key made by an independent implementation (Python's cryptography and
// hashlib) goes through: signature, credential id and stored hash agree.
TEST_F(APIKeyAuthTest, KeyMadeByIndependentImplementation) {
  // The deleter is pclose, since a stream from popen must not be closed with fclose.
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      popen("python3 " BRX_APIKEY_TESTDATA "/make_key.py 7", "r"), pclose);
  ASSERT_TRUE(p);
  std::string out;
  char buf[1024];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  auto doc = json::ParseDocument(out);
  // A script that fails to run shows up here as output that does not parse, and that output is
  // printed.
  ASSERT_TRUE(doc.has_value()) << out;
  auto jwk = jose::ParseJwk(json::Encode(*doc->Find("jwk")));
  ASSERT_TRUE(jwk.has_value()) << jwk.error().Message();
  auto pepper = *base64::Decode(doc->Find("pepper")->AsString(), base64::kStd);
  // Version 7 has to equal the argument given to the script, or the hash would not be compared at
  // all.
  cache_->record = Record(7, doc->Find("hash")->AsString());
  auto a = Authenticator::NewAuthenticator(
      "team-a", std::make_shared<const jose::JwkSet>(std::vector<jose::Jwk>{*jwk}),
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(pepper.data()),
                                     pepper.size()),
      cache_, config_);
  ASSERT_TRUE(a.has_value());
  IssueRequest r;
  r.credential_type = "api_key";
  r.api_key = doc->Find("key")->AsString();
  auto key = (*a)->ExtractWorkloadIdentityDocument(Context::Background(), r);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  auto d = (*a)->AuthenticateAndExtractFields(Context::Background(), *key);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->identity, "wak-123");
  EXPECT_EQ(cache_->calls,
            std::vector<std::string>{"team-a|wc-9|" + doc->Find("credential_id")->AsString()});
}

}  // namespace
}  // namespace brenvix::authenticator::apikey
