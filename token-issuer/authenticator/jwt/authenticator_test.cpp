/*
 * Runs the authenticator on signed, forged and malformed tokens and checks the codes, fields,
 * identities and log lines that come out. Most tokens come from a Python helper that runs once per
 * process and also supplies the key set and the moment to which the fake clock is set. The
 * fixture's New builds an authenticator on those keys with its own clock and captured log, and Run
 * passes one token through it. Codes are written as plain numbers in the tables, so a change in
 * the mapping of failures shows up here.
 */
#include "token-issuer/authenticator/jwt/authenticator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"
#include "platform/jose/status.h"
#include "token-issuer/authenticator/jwt/test_log.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::jwt {
namespace {

namespace ec = tokenissuer::errors;
using tokenissuer::api::models::IssueRequest;

// Tokens and their key set, made by joserfc (testdata/make_tokens.py).
struct Oracle {
  TimePoint now;
  std::shared_ptr<const jose::JwkSet> keys;
  std::map<std::string, std::string> tokens;
  // Empty when the helper succeeded; otherwise the other members may be unfilled, so SetUp looks
  // at this one first.
  std::string error;
};

const Oracle& Tokens() {
  // A function-local static is initialized once, so the tests share one run of the helper, and the
  // returned reference stays valid between them.
  static const Oracle oracle = [] {
    Oracle o;
    std::string command = std::string("python3 '") + BRX_SOURCE_DIR +
                          "/token-issuer/authenticator/jwt/testdata/make_tokens.py'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      o.error = "cannot run python3";
      return o;
    }
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // Called only after the pipe is read to its end, so the helper cannot block on a full pipe
    // while it is being waited for.
    int status = pclose(pipe);
    // The last argument turns exceptions off: unreadable output gives a discarded value, tested
    // next together with the exit status.
    auto doc = nlohmann::json::parse(out, nullptr, false);
    if (status != 0 || doc.is_discarded()) {
      // The number shown is the wait status from pclose, not the bare exit code: an exit with 1
      // appears as 256 on Linux.
      o.error = "the joserfc token maker failed (python3 with joserfc is needed): status " +
                std::to_string(status);
      return o;
    }
    o.now = TimePoint(std::chrono::seconds(doc["now"].get<std::int64_t>()));
    // ParseJwkSet takes text, so the key set is written back to JSON and read by the same parser
    // the platform offers.
    auto set = jose::ParseJwkSet(doc["jwks"].dump());
    if (!set) {
      o.error = "key set: " + set.error().Message();
      return o;
    }
    o.keys = std::make_shared<const jose::JwkSet>(std::move(*set));
    for (auto& [name, token] : doc["tokens"].items()) o.tokens[name] = token.get<std::string>();
    return o;
  }();
  return oracle;
}

std::int32_t CodeOf(const Error& e) {
  // Zero stands for an error without a code, so it cannot pass for one of the four-digit codes the
  // tables expect.
  auto c = ec::FindInternalCode(e);
  return c ? c->code() : 0;
}

class JWTAuthenticatorTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp also keeps the test body from running, so no test works with an empty
  // key set.
  void SetUp() override {
    // An oracle that cannot run fails the test; it never passes silently.
    ASSERT_EQ(Tokens().error, "");
    clock_.Set(Tokens().now);
  }

  std::shared_ptr<xrm::WorkloadConnectionBecomeIssuerResponse> Config(
      std::string claim = "workload_id") {
    // A new object for each call, so a test can set a policy or a signature on it without touching
    // another test. No Cedar policy is set here, and valid tokens are accepted that way.
    auto c = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
    c->WorkloadConnectionType = "JWT";
    c->TeamId = "team-1";
    c->WorkloadConnectionId = "wc-1";
    c->Name = "conn";
    c->WorkloadIdentityClaim = std::move(claim);
    return c;
  }

  std::unique_ptr<Authenticator> New(ConnectionConfig config = nullptr) {
    if (!config) config = Config();
    // The clock and the log are passed by way of the fixture, whose members outlive the
    // authenticator within a test.
    auto a = Authenticator::NewAuthenticator(
        Context::Background(), Tokens().keys, std::move(config),
        {Authenticator::WithClock(&clock_), Authenticator::WithLogger(log_.Logger())});
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
  }

  Result<tokenissuer::models::WorkloadAuthDetails> Run(const std::string& token,
                                                       ConnectionConfig config = nullptr) {
    // The document only points at the caller's text. The temporary authenticator lives until the
    // end of this expression, long enough for the call.
    return New(std::move(config))
        ->AuthenticateAndExtractFields(Context::Background(),
                                       IdentityDocument(JWTDocument{&token}));
  }

  const std::string& Token(const std::string& name) {
    auto it = Tokens().tokens.find(name);
    // An unknown name fails the test but does not stop it, so a value must still be returned; the
    // static empty string gives the reference something lasting to refer to.
    EXPECT_NE(it, Tokens().tokens.end()) << name;
    static const std::string none;
    return it == Tokens().tokens.end() ? none : it->second;
  }

  // GoogleTest makes a new fixture object per test, so clock changes and captured lines do not
  // carry over.
  FakeClock clock_;
  testing::CaptureLog log_;
};

TEST_F(JWTAuthenticatorTest, CodeTable) {
  struct Case {
    std::string token;
    std::int32_t code;  // 0: accepted
    // Text the failure must contain; only the last row of the mapping keeps one.
    std::string text = {};
    bool bare = true;  // the error is the code alone
  };
  // The rows with two faults fix the order of checks: "iat" before "exp", and the times before the
  // identity claim. The identity rows show three stages: a missing claim stops in authenticate
  // (2114), a null one in extractFields (2115), a wrongly typed or empty one in getIdentity
  // (2119).
  const Case cases[] = {
      {"valid_rs256", 0},
      {"valid_es256", 0},  // a key without "alg" admits what fits its type
      {"valid_eddsa", 0},
      {"exp_next_second", 0},
      {"no_exp_old", 0},   // no "exp": accepted however old
      {"iss_aud_any", 0},  // issuer and audience are compared with nothing
      // Validity times, with no skew.
      {"exp_now", 2108},
      {"exp_past", 2108},
      {"exp_fraction_past", 2108},
      {"nbf_future", 2112},
      {"iat_future", 2111},
      {"iat_future_and_expired", 2111},  // "iat" is checked first
      {"expired_no_identity", 2108},     // validity before the required claim
      // Signature verification.
      {"no_kid", 2109},
      {"unknown_kid", 2116},
      {"wrong_signature", 2109},
      {"ps256_on_rs256_key", 2109},  // the key's "alg" decides
      {"es384_on_p256_key", 2109},   // the curve does not fit
      {"rs256_on_ec_key", 2109},     // the key type does not fit
      {"eddsa_on_rsa_key", 2109},
      {"encryption_key", 2109},       // "use" is "enc"
      {"hs256", 2109},                // a public key never verifies a MAC
      {"hs256_published_key", 2109},  // nor does a symmetric key from the set
      {"alg_none", 2109},
      // The identity claim.
      {"identity_missing", 2114},
      {"identity_number", 2119, "identity claim 'workload_id' must be string (got number)", false},
      {"identity_bool", 2119, "must be string (got bool)", false},
      {"identity_object", 2119, "must be string (got object)", false},
      {"identity_empty", 2119, "identity claim 'workload_id' empty", false},
      // Present, so the required-claim check passes; unreadable, so the
      // field is missing behind 2115.
      {"identity_null", 2115, "required claim missing: workload_id needed for workload identity",
       false},
      // Claims that cannot be read keep their text behind 2115.
      {"sub_not_text", 2115, "invalid token: invalid token: jwt: claim \"sub\" is not text", false},
      {"exp_not_number", 2115, "claim \"exp\" is not a number", false},
      {"claims_not_object", 2115, "claims are not a JSON object", false},
  };
  for (const Case& c : cases) {
    // Names the row in failure output, as the assertions below are shared by the whole table.
    SCOPED_TRACE(c.token);
    auto got = Run(Token(c.token));
    if (c.code == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->identity, "wl-1");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(CodeOf(got.error()), c.code) << got.error().Message();
    // Bare rows must equal the code's own message, which shows that no detail of the verifier was
    // added to it.
    if (c.bare) {
      EXPECT_EQ(got.error().Message(), ec::ErrCodeInternal(c.code).Error());
    }
    // Rows without a text hold a default string, which is found at position 0, so this check
    // passes for them.
    EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
  }
}

// Verification failures are told apart by their status, whatever their
// words; a wrapped status still counts.
TEST(MapJWTErrorTest, TheStatusDecidesNotTheText) {
  using jose::JoseStatus;
  // No fixture is used, so this test needs neither the Python helper nor a clock.
  struct Case {
    Error err;
    std::int32_t code;
  };
  // The third row carries words about a key that was not found, yet its status is another one. A
  // mapping that searched the text would give 2116 instead of 2109.
  const Case cases[] = {
      {jose::MakeError(JoseStatus::kJwksKidNotFound, "no such key"), 2116},
      {Error::Wrap("verify", jose::MakeError(JoseStatus::kJwksKidNotFound, "no such key")), 2116},
      {jose::MakeError(JoseStatus::kJwksKeyUseNotSig,
                       "key use \"failed to find key with key ID x\" is not \"sig\""),
       2109},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(mapJWTError(c.err)), c.code) << c.err.Message();
  }
}

TEST_F(JWTAuthenticatorTest, TextsThatAreNoSignedToken) {
  // The parts are cut from a valid token, up to the first dot and after the last, so that the
  // final row below differs from it in the payload alone.
  const std::string valid = Token("valid_rs256");
  const std::string header = valid.substr(0, valid.find('.'));
  const std::string signature = valid.substr(valid.rfind('.') + 1);
  struct Case {
    std::string text;
    std::int32_t code;
    bool bare;
  };
  // The bare 2109 rows end in a status of signature verification. The 2115 rows fall to the last
  // line of mapJWTError, which adds the failure's text.
  const Case cases[] = {
      {"", 2109, true},
      {"abc", 2115, false},
      {"a.b", 2115, false},
      {"a.b.c.d", 2115, false},
      {"{\"payload\":\"e30\",\"signatures\":[]}", 2115, false},
      {"%%%.%%%.%%%", 2109, true},
      // Another payload under the original signature.
      {header + ".eyJ3b3JrbG9hZF9pZCI6ImV2aWwifQ." + signature, 2109, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Run(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(CodeOf(got.error()), c.code) << got.error().Message();
    // Compared in both directions: a row that is not bare must carry more than the code's message.
    EXPECT_EQ(got.error().Message() == ec::ErrCodeInternal(c.code).Error(), c.bare)
        << got.error().Message();
  }
  // A document of another kind, the JWT text itself among them, and one
  // naming no text.
  for (const IdentityDocument& other :
       {IdentityDocument(42), IdentityDocument(valid), IdentityDocument(JWTDocument{})}) {
    // The number and the string fail the any_cast, and the empty JWTDocument has a null pointer;
    // each is refused before a key set is looked at.
    auto got = New()->AuthenticateAndExtractFields(Context::Background(), other);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(CodeOf(got.error()), 2115);
  }
}

TEST_F(JWTAuthenticatorTest, ExpiryIsExactToTheNanosecond) {
  // exp = now + 1 s: valid until the clock reaches it.
  clock_.Set(Tokens().now + std::chrono::seconds(1) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(Run(Token("exp_next_second")).has_value());
  clock_.Set(Tokens().now + std::chrono::seconds(1));
  // At the very second of "exp" the token is refused, one nanosecond after it was accepted. Any
  // leeway in the validation would let this half pass as well.
  auto got = Run(Token("exp_next_second"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), 2108);
}

TEST_F(JWTAuthenticatorTest, FieldsHoldEveryClaimButNullsTyped) {
  auto got = Run(Token("all_kinds"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const auto& f = got->fields;
  std::vector<std::string> names;
  for (const auto& [name, value] : f) names.push_back(name);
  // The list is sorted, so this also relies on the fields being iterated in name order. The null
  // claim "z" is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"aud", "b", "big", "exp", "i", "iat", "iss", "jti",
                                             "l", "n", "nbf", "o", "sub", "workload_id"}));
  // A single audience is a list of one text.
  ASSERT_TRUE(f.at("aud").IsArray());
  ASSERT_EQ(f.at("aud").Items().size(), 1u);
  EXPECT_EQ(f.at("aud").Items()[0].AsString(), "api");
  // Times keep their fraction.
  EXPECT_EQ(f.at("exp").AsString(), "2027-01-15T08:01:00.25Z");
  // A whole second is written without a fraction, although the formatter is asked to include one.
  EXPECT_EQ(f.at("iat").AsString(), "2027-01-15T07:59:50Z");
  EXPECT_EQ(f.at("iss").AsString(), "https://idp.example");
  EXPECT_EQ(json::Encode(f.at("n")), "1.5");
  EXPECT_EQ(json::Encode(f.at("i")), "7");
  // This number is above the int64 limit of 9223372036854775807 and has more digits than a double
  // can hold, so it must be carried without conversion to either.
  EXPECT_EQ(json::Encode(f.at("big")), "12345678901234567890");
  EXPECT_TRUE(f.at("b").AsBool());
  EXPECT_EQ(json::Encode(f.at("o")), "{\"k\":\"v\"}");
  EXPECT_EQ(json::Encode(f.at("l")), "[1,\"a\"]");

  auto skipped = log_.WithMessage("field not found in token, cannot extract");
  // One line only: the null "z" is the single claim of this token that is left out.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, logging::Level::kWarn);
  EXPECT_EQ(skipped[0].Text("wantedKey"), "z");
  EXPECT_EQ(skipped[0].Text("component"), "JWTAuthenticator");
}

TEST_F(JWTAuthenticatorTest, RepeatedNamesCountOnceWithTheirLastValue) {
  auto got = Run(Token("repeated_names"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->identity, "wl-1");
  const auto& f = got->fields;
  std::vector<std::string> names;
  for (const auto& [name, value] : f) names.push_back(name);
  // The repeated names appear once, and the fields with a null as last value are missing.
  EXPECT_EQ(names, (std::vector<std::string>{"aud", "exp", "r", "workload_id"}));
  EXPECT_EQ(json::Encode(f.at("aud")), R"(["api"])");
  EXPECT_EQ(f.at("exp").AsString(), "2027-01-15T08:01:00Z");
  EXPECT_EQ(f.at("r").AsString(), "back");
  // A name whose last value is null is skipped once, where it first appears.
  auto skipped = log_.WithMessage("field not found in token, cannot extract");
  ASSERT_EQ(skipped.size(), 2u);
  // The order follows the first appearance of the names, since extractFields walks the members in
  // token order.
  EXPECT_EQ(skipped[0].Text("wantedKey"), "z");
  EXPECT_EQ(skipped[1].Text("wantedKey"), "q");
}

TEST_F(JWTAuthenticatorTest, ManyNamesCountOnceWithTheirLastValue) {
  auto got = Run(Token("many_repeated_names"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->identity, "wl-1");
  const auto& f = got->fields;
  // 40 numbered names and 4 others make 44 fields. With the null "z" the token has at least 45
  // members, more than the 32 of kScanLimit, so LastOfEachName sorts here, while smaller tokens
  // use the nested scan.
  EXPECT_EQ(f.size(), 44u);  // c00..c39, aud, exp, r, workload_id
  EXPECT_EQ(f.at("c07").AsString(), "seven");
  EXPECT_EQ(json::Encode(f.at("c39")), "39");
  EXPECT_EQ(f.at("r").AsString(), "back");
  EXPECT_EQ(f.at("exp").AsString(), "2027-01-15T08:01:00Z");
  auto skipped = log_.WithMessage("field not found in token, cannot extract");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Text("wantedKey"), "z");
}

TEST_F(JWTAuthenticatorTest, MissingIdentityClaimIsLoggedWithTheRequestID) {
  Context ctx =
      Context::Background().WithValue(std::string(logging::kRequestIDKey), std::string("req-7"));
  // A null identity claim is chosen because it passes the required-claim check in authenticate; a
  // missing one would fail there, before extractFields could log anything.
  auto got = New()->AuthenticateAndExtractFields(
      ctx, IdentityDocument(JWTDocument{&Token("identity_null")}));
  ASSERT_FALSE(got.has_value());
  auto lines = log_.WithMessage("workload identity claim not found in identity JWT");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text("wantedClaim"), "workload_id");
  EXPECT_EQ(lines[0].request_id, "req-7");
  // The null claim causes two lines, one from the loop over the claims and one from the final
  // check, and both must carry the request id of the context.
  auto skipped = log_.WithMessage("field not found in token, cannot extract");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].request_id, "req-7");
}

TEST_F(JWTAuthenticatorTest, CedarPolicySeesTypedClaims) {
  struct Case {
    std::string policy;
    std::string token;
    std::int32_t code;
  };
  // A denial gives 2120, whether from a forbid or from a permit that does not apply; a policy text
  // cut off in the middle gives 2118. The "has exp" row passes only because the time field does
  // not reach the policy as an attribute.
  const Case cases[] = {
      // A list of texts reaches the policy as its first text.
      {"permit(principal, action, resource) when { principal.aud == \"api\" };", "all_kinds", 0},
      {"permit(principal, action, resource) when { principal.aud == \"api\" };", "aud_other", 2120},
      // Times are no text attributes.
      {"permit(principal, action, resource) unless { principal has exp };", "all_kinds", 0},
      {"permit(principal == Workload::\"wl-1\", action, resource);", "valid_rs256", 0},
      {"forbid(principal, action, resource);", "valid_rs256", 2120},
      {"permit(principal, action", "valid_rs256", 2118},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " / " + c.token);
    // A new configuration per row keeps one row's policy out of the next.
    auto config = Config();
    config->CedarPolicy = c.policy;
    auto got = Run(Token(c.token), config);
    if (c.code == 0) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(CodeOf(got.error()), c.code) << got.error().Message();
    }
  }
}

// The README's policy for the issuer and audience the service itself does
// not compare, as the README writes it.
std::string ReadmeCedarPolicy() {
  std::ifstream in(BRX_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::size_t start = readme.find("```cedar\n");
  // An unreadable README ends here as well, because its text is then empty; the caller's assertion
  // reports it.
  if (start == std::string::npos) return {};
  const std::size_t body = start + std::string("```cedar\n").size();
  // Counted from the start of the block: the search begins after the opening fence, so it stops at
  // the closing one.
  return readme.substr(body, readme.find("```", body) - body);
}

TEST_F(JWTAuthenticatorTest, TheReadmePolicyChecksIssuerAndAudience) {
  const std::string policy = ReadmeCedarPolicy();
  // Stops the test when the block was not found or no longer names the issuer; without this the
  // rows below would run against some other policy.
  ASSERT_NE(policy.find("principal.iss"), std::string::npos) << policy;
  // The key id must equal the "kid" in the header signed below, since the authenticator selects
  // keys by id.
  auto key = jose::GenerateEd25519()->WithKeyId("k");
  auto config = Config("sub");
  config->CedarPolicy = policy;
  // One authenticator serves the whole table. The tokens carry no times, so the clock has no
  // influence on the rows.
  auto a = Authenticator::NewAuthenticator(
               Context::Background(),
               std::make_shared<const jose::JwkSet>(jose::JwkSet({key.PublicKey()})), config,
               {Authenticator::WithClock(&clock_), Authenticator::WithLogger(log_.Logger())})
               .value();
  const std::string iss = R"("iss":"https://idp.example.com")";
  const std::string aud = R"("aud":"brenvix-token-issuer")";
  struct Case {
    std::string claims;
    std::int32_t code;  // 0: allowed
  };
  // The two rows with a single claim make sure that leaving out the issuer or the audience is
  // refused like a wrong value, and the last row does the same for an empty list.
  const Case cases[] = {
      {iss + "," + aud, 0},
      {iss + R"(,"aud":["brenvix-token-issuer","other"])", 0},
      {R"("iss":"https://other.example.com",)" + aud, 2120},
      {iss + R"(,"aud":"other")", 2120},
      // Only the first of several audiences reaches the policy.
      {iss + R"(,"aud":["other","brenvix-token-issuer"])", 2120},
      {aud, 2120},
      {iss, 2120},
      {iss + R"(,"aud":[])", 2120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    // The first row becomes a payload with "sub", "iss" and "aud" in that order; "sub" is put in
    // front so that getIdentity succeeds and only the policy decides.
    const std::string token =
        jose::SignEdDSA(R"({"alg":"EdDSA","kid":"k"})", R"({"sub":"wl-1",)" + c.claims + "}", key)
            .value();
    auto got = a->AuthenticateAndExtractFields(Context::Background(),
                                               IdentityDocument(JWTDocument{&token}));
    if (c.code == 0) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(CodeOf(got.error()), c.code) << got.error().Message();
    }
  }
}

TEST_F(JWTAuthenticatorTest, IdentityFromAnotherClaim) {
  // CodeTable takes "wl-1" from this same token through the default claim, so the configured name
  // alone makes the difference.
  auto got = Run(Token("valid_eddsa"), Config("sub"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->identity, "subject-1");
}

TEST_F(JWTAuthenticatorTest, ExtractWorkloadIdentityDocument) {
  auto a = New();
  IssueRequest r;
  // Upper case on purpose: the authenticator's own constant is "jwt", and the comparison must
  // accept both.
  r.credential_type = "JWT";
  r.jwt = "a.b.c";
  auto doc = a->ExtractWorkloadIdentityDocument(Context::Background(), r);
  ASSERT_TRUE(doc.has_value());
  // The request's own text, not a copy.
  EXPECT_EQ(std::any_cast<JWTDocument>(*doc).jwt, &*r.jwt);

  r.jwt = "";  // passed on; fails in the next step with 2109
  doc = a->ExtractWorkloadIdentityDocument(Context::Background(), r);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(CodeOf(a->AuthenticateAndExtractFields(Context::Background(), *doc).error()), 2109);

  r.jwt.reset();
  // The type matches but no text is given, which is 2107. In the next case a text is present and
  // the type is wrong; the type is checked first, so that gives 2106.
  EXPECT_EQ(CodeOf(a->ExtractWorkloadIdentityDocument(Context::Background(), r).error()), 2107);
  r.credential_type = "api_key";
  r.jwt = "a.b.c";
  EXPECT_EQ(CodeOf(a->ExtractWorkloadIdentityDocument(Context::Background(), r).error()), 2106);
}

TEST_F(JWTAuthenticatorTest, ConstructionChecksAndProof) {
  const Context ctx = Context::Background();
  auto no_config = Authenticator::NewAuthenticator(ctx, Tokens().keys, nullptr);
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(no_config.error().Message(),
            "invalid configuration: missing workload connection config");
  // The null is spelled as a shared_ptr to select the overload that takes a fixed key set.
  auto no_keys =
      Authenticator::NewAuthenticator(ctx, std::shared_ptr<const jose::JwkSet>(), Config());
  ASSERT_FALSE(no_keys.has_value());
  EXPECT_EQ(no_keys.error().Message(), "invalid configuration: missing JWKS key set");
  auto no_claim = Authenticator::NewAuthenticator(ctx, Tokens().keys, Config(""));
  ASSERT_FALSE(no_claim.has_value());
  EXPECT_EQ(no_claim.error().Message(), "invalid configuration: missing workload identity claim");
  // Configuration errors carry no internal code, unlike the failures of a request.
  EXPECT_FALSE(ec::FindInternalCode(no_claim.error()).has_value());

  auto config = Config();
  EXPECT_EQ(New(config)->JWKProof(), "");
  config->Signature = "proof-1";
  auto a = New(config);
  EXPECT_EQ(a->JWKProof(), "proof-1");
  // Compares addresses: the authenticator shares the caller's configuration object and does not
  // copy it.
  EXPECT_EQ(a->GetConfig().get(), config.get());
}

}  // namespace
}  // namespace brenvix::authenticator::jwt
