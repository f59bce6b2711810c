/*
 * Issues tokens through a fake resolver, test clocks and a captured log, then checks the token
 * text, the error answers and the log lines. SetUp fills resolver_->prototype with a
 * configuration, a proof and authenticated details; a test changes the prototype first and issues
 * afterwards. Issue calls the token path directly and splits the result with Decode, while Answer
 * goes through the handler and returns what would be sent. Claims are mostly compared as encoded
 * text, so the order of names and the escapes count as well as the values.
 */
#include "token-issuer/tokenissuer/token_issuer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "platform/core/base64.h"
#include "platform/core/json_reader.h"
#include "platform/jose/jws.h"
#include "token-issuer/api/models/issue_error.h"
#include "token-issuer/errors/errors.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/tokenissuer/testing/fake_resolver.h"
#include "token-issuer/tokenissuer/testing/verify_token.h"

namespace brenvix::tokenissuer {
namespace {

using api::models::IssueRequest;
using api::server::IssueBVXTokenRequestObject;
using servertools::testing::CaptureLog;
namespace errs = tokenissuer::errors;

// Version 4 in the third group and variant 8, 9, a or b in the fourth, lower case only. It is not
// anchored, because it has to find the id inside the claims text.
const std::regex kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

using testing::FakeResolver;

struct Decoded {
  std::string header, claims, signature;
};

// A part that is not unpadded base64url becomes "?", so a malformed token shows up as a failed
// comparison. A text without dots does not throw: npos + 1 wraps to 0, and each part is then taken
// from the whole text.
Decoded Decode(const std::string& token) {
  Decoded d;
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  d.header = base64::Decode(token.substr(0, first), base64::kRawUrl).value_or("?");
  d.claims =
      base64::Decode(token.substr(first + 1, second - first - 1), base64::kRawUrl).value_or("?");
  d.signature = base64::Decode(token.substr(second + 1), base64::kRawUrl).value_or("?");
  return d;
}

class TokenIssuerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // keys_.
    ASSERT_TRUE(keys_) << "no signing key";
    auto config = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
    config->TeamId = "team-id-1";
    config->WorkloadConnectionId = "wc-123";
    config->Name = "deploy";
    config->TokenTtlInSeconds = 900;
    config->Signature = "proof-sig";
    config_ = config;
    resolver_->prototype.config = config_;
    // The token's "jwk_proof" follows this value and not config->Signature: a test below empties
    // only the proof and gets an empty "jwk_proof".
    resolver_->prototype.proof = "proof-sig";
    resolver_->prototype.details = models::WorkloadAuthDetails{{}, "system:serviceaccount:ns:app"};
    TokenIssuerOptions opts;
    // The issuer keeps this as a plain pointer. clock_ is declared before issuer_, so it is
    // destroyed after it.
    opts.clock = &clock_;
    opts.logger = log_.Logger();
    issuer_ = NewTokenIssuer("issuer-uuid", keys_, resolver_, opts);
  }

  // The jwt text decides nothing here: the outcome of authentication is set on the resolver's
  // prototype. The role hint is the one part of the body that tests vary.
  IssueBVXTokenRequestObject Request(std::optional<std::string> role_hint = std::nullopt) {
    auto body = std::make_shared<IssueRequest>();
    body->credential_type = "jwt";
    body->jwt = "x";
    body->role_hint = std::move(role_hint);
    return {"acme", "deploy", body};
  }

  // The answer as written on the wire.
  api::models::Answer Answer(const IssueBVXTokenRequestObject& req,
                             const Context& ctx = Context::Background()) {
    // Both layers are checked because a failed issue is still a successful Result holding an
    // answer; an error or a null pointer here breaks the handler's promise.
    auto r = issuer_->IssueBVXToken(ctx, req);
    EXPECT_TRUE(r && *r);
    return (*r)->VisitIssueBVXTokenResponse();
  }

  // Replaces only the fields of the prototype's details; identity, proof and configuration stay as
  // the test left them. One test can therefore issue several tokens without fields carried over
  // from the last.
  Decoded Issue(const models::AuthFields& fields, std::optional<std::string> role_hint = {}) {
    resolver_->prototype.details->fields = fields;
    // The temporary request owns the body and lives until the end of this full expression, so the
    // raw pointer stays valid throughout the call.
    auto token =
        issuer_->issue(Context::Background(), "acme", "deploy", Request(role_hint).Body.get());
    EXPECT_TRUE(token) << token.error().Message();
    return token ? Decode(*token) : Decoded{};
  }

  // The 700 ms show that times are cut to whole seconds: "iat" must be 1700000000, where rounding
  // to the nearest second would give 1700000001.
  FakeClock clock_{TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(700))};
  CaptureLog log_;
  // An Ed25519 key of its own: the process Signer's RSA key is slow to make
  // and not needed here.
  class TestSigner : public Signer {
   public:
    // The public key is taken from priv_, since key has already been moved from. This relies on
    // priv_ being declared before pub_, as members are initialized in order of declaration.
    explicit TestSigner(jose::Jwk key) : priv_(std::move(key)), pub_(priv_.PublicKey()) {}
    const jose::Jwk& PrivateKey() const override { return priv_; }
    const jose::Jwk& PublicKey() const override { return pub_; }

   private:
    jose::Jwk priv_, pub_;
  };
  // Runs while the fixture's members are initialized, before SetUp, where an assertion could not
  // stop the test. A failed generation is therefore passed on as null for SetUp to report.
  static std::shared_ptr<const Signer> MakeKeys() {
    auto key = jose::GenerateEd25519();
    return key ? std::make_shared<TestSigner>(*key) : nullptr;
  }
  std::shared_ptr<const Signer> keys_ = MakeKeys();
  std::shared_ptr<const xrm::WorkloadConnectionBecomeIssuerResponse> config_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<TokenIssuer> issuer_;
};

TEST_F(TokenIssuerTest, GoldenTokenVerifiedByAnIndependentImplementation) {
  // The prefix match ignores case and the rename keeps it: "Brenvix.Team" comes out as
  // "x-Brenvix.Team".
  resolver_->prototype.details->fields = {
      {"env", json::Value::String("prod <b>")},
      {"Brenvix.Team", json::Value::String("t")},
  };
  auto ctx =
      Context::Background().WithValue(std::string(logging::kRequestIDKey), std::string("rid-7"));
  api::models::Answer a = Answer(Request("admin"), ctx);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.Header("request-id"), "rid-7");
  ASSERT_TRUE(a.body.starts_with("{\"token\":\"") && a.body.ends_with("\"}\n")) << a.body;
  // Cuts off the 10 characters of {"token":" in front and the 3 of "} and newline behind, 13 in
  // all; the check above makes sure they are there. A compact JWS holds no character that JSON
  // escapes, so the slice is the token itself.
  std::string token = a.body.substr(10, a.body.size() - 13);
  EXPECT_EQ(resolver_->seen_team(), "acme");
  EXPECT_EQ(resolver_->seen_conn(), "deploy");

  Decoded d = Decode(token);
  EXPECT_EQ(d.header, R"({"alg":"EdDSA","jwk_proof":"proof-sig","typ":"JWT+BVXAT"})");
  EXPECT_EQ(d.signature.size(), 64u);
  std::smatch jti;
  ASSERT_TRUE(std::regex_search(d.claims, jti, kUUIDv4));
  // The id is random, so it is replaced by a fixed word to let the rest be compared with one
  // literal. The times in it follow from the clock: "exp" is 1700000000 + 900 and "nbf" is
  // 1700000000 - 60.
  std::string claims = std::regex_replace(d.claims, kUUIDv4, "JTI");
  EXPECT_EQ(claims, R"({"aud":["api.brenvix.com"],"brenvix.cid":"wc-123","brenvix.cn":"deploy",)"
                    R"("brenvix.rh":"admin","brenvix.tid":"team-id-1","brenvix.tn":"acme",)"
                    R"("brenvix.wl":{"env":"prod \u003cb\u003e","x-Brenvix.Team":"t"},)"
                    R"("exp":1700000900,"iat":1700000000,"iss":"issuer-uuid","jti":"JTI",)"
                    R"("nbf":1699999940,"sub":"bvx://acme/deploy/system:serviceaccount:ns:app"})");

  // Our own verifier and joserfc both accept it under the Signer's public key.
  ASSERT_TRUE(jose::VerifyJws(token, keys_->PublicKey()));
  auto pub = keys_->PublicKey().PublicJson();
  ASSERT_TRUE(pub);
  auto verified = testing::VerifyWithJoserfc(*pub, token);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->header, d.header);
  EXPECT_EQ(verified->payload, d.claims);
  // A damaged signature must not verify there either.
  std::string damaged = token;
  // The 64 signature bytes take 86 characters, whose last one carries 4 unused bits, so changing
  // that one might leave the bytes as they were. The fifth from the end carries signature bits
  // only, and the swap puts a different character there in each case.
  damaged[damaged.size() - 5] = damaged[damaged.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(testing::VerifyWithJoserfc(*pub, damaged));
}

TEST(SubjectTest, EscapesEachPartAsOnePathSegment) {
  // The slash in the identity is escaped, so it cannot add a path segment; a space becomes %20,
  // not a plus sign, and colons stay.
  EXPECT_EQ(Subject("t", "c n", "arn:aws:iam::1:role/x"), "bvx://t/c%20n/arn:aws:iam::1:role%2Fx");
  EXPECT_EQ(Subject("team-1_a.b~", "$&+:=@", "system:serviceaccount:ns:app"),
            "bvx://team-1_a.b~/$&+:=@/system:serviceaccount:ns:app");
}

// Renamed fields sort under their new names, and a renamed field meeting
// one that already bore that name gives way to it (the later of the two).
TEST_F(TokenIssuerTest, RenamedWorkloadFieldsSortAndCollideByTheirNewNames) {
  Decoded d = Issue({
      {"w", json::Value::String("1")},
      {"brenvix.z", json::Value::String("renamed")},
      {"x-brenvix.z", json::Value::String("own")},
      {"BRENVIX.y", json::Value::String("2")},
      {"y", json::Value::String("3")},
  });
  auto claims = json::ParseDocument(d.claims);
  ASSERT_TRUE(claims) << d.claims;
  // Order is by byte value, so upper case comes first: "x-BRENVIX.y" stands before "x-brenvix.z".
  // Under its old name "BRENVIX.y" would have led the whole object.
  EXPECT_EQ(json::Encode(*claims->Find("brenvix.wl")),
            R"({"w":"1","x-BRENVIX.y":"2","x-brenvix.z":"own","y":"3"})");
}

TEST_F(TokenIssuerTest, WorkloadFieldsKeepOnlyStringsAndProtectTheClaims) {
  // Three different fates: "aud" is a claim name of the token itself and is dropped without a log
  // line, "brenvix.tn" is kept under a new name, and "count" is dropped and logged because it is
  // not a string.
  Decoded d = Issue({
      {"aud", json::Value::String("evil")},
      {"team", json::Value::String("blue")},
      {"brenvix.tn", json::Value::String("other-team")},
      {"count", json::Value::Int(3)},
  });
  auto claims = json::ParseDocument(d.claims);
  ASSERT_TRUE(claims) << d.claims;
  EXPECT_EQ(json::Encode(*claims->Find("brenvix.wl")),
            R"({"team":"blue","x-brenvix.tn":"other-team"})");
  EXPECT_EQ(json::Encode(*claims->Find("aud")), R"(["api.brenvix.com"])");
  EXPECT_EQ(claims->Find("brenvix.tn")->AsString(), "acme");

  auto dropped = log_.WithMessage("custom claims excluded from BVXAT - unsupported type");
  ASSERT_EQ(dropped.size(), 1u);  // count, not aud
  EXPECT_EQ(dropped[0].level, logging::Level::kDebug);
  EXPECT_EQ(dropped[0].Text("claimKey"), "count");
  EXPECT_EQ(dropped[0].Text("claimType"), "number");
  EXPECT_EQ(dropped[0].Text("teamName"), "acme");
  EXPECT_EQ(dropped[0].Text("wlConnName"), "deploy");
  EXPECT_EQ(dropped[0].Text("component"), "TokenIssuer");

  // Neither set leaves a usable field: the first has no strings, the second only names of standard
  // claims. "brenvix.wl" must then be absent, not an empty object.
  for (const models::AuthFields& fields : {
           models::AuthFields{{"n", json::Value::Int(1)},
                              {"b", json::Value::Bool(true)},
                              {"l", json::Value::Array({json::Value::String("x")})},
                              {"z", json::Value()}},
           models::AuthFields{{"aud", json::Value::String("a")},
                              {"jti", json::Value::String("a")},
                              {"iss", json::Value::String("a")},
                              {"nbf", json::Value::String("a")},
                              {"iat", json::Value::String("a")},
                              {"exp", json::Value::String("a")},
                              {"sub", json::Value::String("a")}},
       }) {
    Decoded only = Issue(fields);
    EXPECT_EQ(only.claims.find("brenvix.wl"), std::string::npos) << only.claims;
    // An empty claims text would pass the check above, so this one also proves that a token was
    // made, with its subject built from the identity and not from the "sub" field.
    EXPECT_NE(only.claims.find("\"sub\":\"bvx://"), std::string::npos) << only.claims;
  }
}

// The claims are exactly what the system's JSON writer writes for them,
// whatever the texts hold: names in ascending order, the writer's escapes,
// numbers and separators, with special bytes in every text that a request
// or a configuration brings.
TEST_F(TokenIssuerTest, ClaimsAreTheWritersTextWhateverTheTextsHold) {
  // The characters @ and [ border A to Z, and ` and { border a to z, the places where case folding
  // by range can slip. The empty text also makes one field name the bare prefix "brenvix.".
  const std::string specials[] = {"",         "plain",        "q\"uote\\back",
                                  "<b>&amp;", "\u2028\u2029", "\x01\x1f\x7f",
                                  "\xc3\xa9", "/ +:@[`{~"};
  auto config = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>(*config_);
  // The prototype shares this object, so the assignments in the loop reach the issuer without
  // setting the configuration again.
  resolver_->prototype.config = config;
  for (const std::string& t : specials) {
    SCOPED_TRACE(::testing::PrintToString(t));
    config->TeamId = "team" + t;
    config->WorkloadConnectionId = "wc" + t;
    config->Name = "conn" + t;
    resolver_->prototype.details->identity = "id" + t;
    for (const std::optional<std::string>& role :
         {std::optional<std::string>(), std::optional<std::string>("role" + t)}) {
      Decoded d = Issue({{"a" + t, json::Value::String("v" + t)},
                         {"brenvix." + t, json::Value::String(t)},
                         {"z" + t, json::Value::String(t)}},
                        role);
      auto parsed = json::ParseDocument(d.claims);
      ASSERT_TRUE(parsed) << d.claims;
      EXPECT_EQ(json::Encode(*parsed), d.claims);
      // Sorting the names while encoding changes nothing, which shows that they were already in
      // ascending order.
      EXPECT_EQ(json::Encode(*parsed, /*sort_keys=*/true), d.claims);
      EXPECT_EQ(parsed->Find("brenvix.cn")->AsString(), config->Name);
    }
  }
}

TEST_F(TokenIssuerTest, OptionalPartsAndLifetimes) {
  // An empty role hint gives no claim; no signature gives an empty proof.
  resolver_->prototype.proof = "";
  Decoded d = Issue({}, std::string());
  EXPECT_EQ(d.claims.find("brenvix.rh"), std::string::npos);
  EXPECT_EQ(d.header, R"({"alg":"EdDSA","jwk_proof":"","typ":"JWT+BVXAT"})");

  // "exp" is "iat" plus the lifetime, with no lower limit at zero: -30 gives a token that expired
  // before it was issued. The clamp is 9223372036 seconds, so the extremes give 10923372036 and
  // -7523372036.
  struct Case {
    std::int64_t ttl;
    std::int64_t want_exp;
  } cases[] = {
      {0, 1'700'000'000},
      {-30, 1'699'999'970},
      // Beyond the clock's range: clamped, never wrapped.
      {INT64_MAX, 1'700'000'000 + kMaxTokenTTLSeconds},
      {INT64_MIN, 1'700'000'000 - kMaxTokenTTLSeconds},
  };
  for (const Case& c : cases) {
    // config_ is const and shared, so each case changes a copy of its own.
    auto config = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>(*config_);
    config->TokenTtlInSeconds = c.ttl;
    resolver_->prototype.config = config;
    auto claims = json::ParseDocument(Issue({}).claims);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->Find("iat")->AsInt(), 1'700'000'000) << c.ttl;
    EXPECT_EQ(claims->Find("exp")->AsInt(), c.want_exp) << c.ttl;
  }
}

// A clock that moves 400 ms on every reading: three readings of it for one
// token would fall on two sides of a second.
class TickingClock : public Clock {
 public:
  explicit TickingClock(TimePoint start) : t_(start) {}
  // Clock declares Now const, yet each reading moves the time, hence the mutable members. The lock
  // keeps the step and the read together when several threads ask.
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    t_ += std::chrono::milliseconds(400);
    return t_;
  }
  // Timers belong to a FakeClock with a time of its own, so readings of Now do not move them.
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    return timers_.AfterFunc(d, std::move(f));
  }

 private:
  mutable std::mutex mu_;
  mutable TimePoint t_;
  FakeClock timers_;
};

TEST_F(TokenIssuerTest, TheTimesOfATokenComeFromOneReadingOfTheClock) {
  // Starting at .300, successive readings end in .700, 1.100 and 1.500. Separate readings for
  // "iat", "nbf" and "exp" would thus differ by a second, and the fixed distances checked below
  // would not hold.
  TickingClock ticking(
      TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(300)));
  TokenIssuerOptions opts;
  opts.clock = &ticking;
  opts.logger = log_.Logger();
  issuer_ = NewTokenIssuer("issuer-uuid", keys_, resolver_, opts);
  for (int i = 0; i < 5; ++i) {
    auto claims = json::ParseDocument(Issue({}).claims);
    ASSERT_TRUE(claims);
    const std::int64_t iat = claims->Find("iat")->AsInt();
    EXPECT_EQ(claims->Find("nbf")->AsInt(), iat - 60);
    EXPECT_EQ(claims->Find("exp")->AsInt(), iat + 900);
  }
}

TEST_F(TokenIssuerTest, FailuresBecomeErrorAnswersAndLogLines) {
  struct Case {
    std::string name;
    std::function<void(FakeResolver&)> setup;
    int status;
    std::string body;
    std::string log_message;
    std::optional<logging::Level> level;
  } cases[] = {
      {"resolver failure, whatever its cause",
       [](FakeResolver& r) {
         // The same code gives 502 with 2130 when authentication returns it, as a later case
         // shows. Coming from the resolver it is covered by 404 with 2003.
         r.SetFailure(errs::kAWSSTSUnavailable.With("product API timed out"));
       },
       404, R"({"code":2003,"error":"workload connection not found"})",
       "failed to get or create workload authenticator with factory", logging::Level::kError},
      {"extraction failure",
       [](FakeResolver& r) { r.prototype.extract = Fail(errs::kCredentialTypeMismatch.AsError()); },
       400, R"({"code":2106,"error":"credential type mismatch"})", "cannot extract identity doc",
       logging::Level::kDebug},
      {"authentication failure with a 400 code",
       [](FakeResolver& r) {
         // The text given to With stays out of the answer's body. For authentication failures the
         // status picks the log level: debug for 400, error for 502 and for uncoded failures.
         r.prototype.details = Fail(errs::kTokenExpired.With("exp in the past"));
       },
       400, R"({"code":2108,"error":"token expired"})",
       "cannot authenticate identity document and extract identity", logging::Level::kDebug},
      {"authentication failure with another code",
       [](FakeResolver& r) { r.prototype.details = Fail(errs::kAWSSTSUnavailable.AsError()); }, 502,
       R"({"code":2130,"error":"aws sts unavailable"})",
       "cannot authenticate identity document and extract identity", logging::Level::kError},
      {"uncoded authentication failure",
       [](FakeResolver& r) { r.prototype.details = Fail(Error("secret detail")); }, 500,
       R"({"code":1000,"error":"unknown error"})",
       "cannot authenticate identity document and extract identity", logging::Level::kError},
      {"empty identity",
       [](FakeResolver& r) {
         // Authentication succeeds here and building the token fails, so the line is logged at
         // error level although the status is 400.
         r.prototype.details = models::WorkloadAuthDetails{{}, ""};
       },
       400, R"({"code":2119,"error":"invalid workload identity"})", "cannot create BVXAT",
       logging::Level::kError},
  };
  for (const Case& c : cases) {
    // A new resolver for each case starts from the fixture's prototype, so a failure set by one
    // case does not reach the next.
    auto resolver = std::make_shared<FakeResolver>();
    resolver->prototype = resolver_->prototype;
    c.setup(*resolver);
    log_.Clear();
    TokenIssuerOptions opts;
    opts.clock = &clock_;
    opts.logger = log_.Logger();
    auto issuer = NewTokenIssuer("issuer-uuid", keys_, resolver, opts);
    auto r = issuer->IssueBVXToken(Context::Background(), Request());
    ASSERT_TRUE(r && *r) << c.name;
    api::models::Answer a = (*r)->VisitIssueBVXTokenResponse();
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body + "\n") << c.name;
    EXPECT_EQ(a.Header("request-id"), "") << c.name;
    auto lines = log_.WithMessage(c.log_message);
    // The log was cleared for this case, so exactly one line means the failure is reported once
    // and not again by an outer step.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, *c.level) << c.name;
    EXPECT_TRUE(lines[0].Text("error").has_value()) << c.name;
  }

  // No body: uncoded, 500.
  auto r = issuer_->IssueBVXToken(Context::Background(), {"acme", "deploy", nullptr});
  EXPECT_EQ((*r)->VisitIssueBVXTokenResponse().body,
            "{\"code\":1000,\"error\":\"unknown error\"}\n");
  // Called directly, the issue path returns the reason. It carries no code, so the handler's
  // answer above shows only the general 1000.
  EXPECT_EQ(issuer_->issue(Context::Background(), "a", "b", nullptr).error().Message(),
            "invalid request: missing body");
}

}  // namespace
}  // namespace brenvix::tokenissuer
