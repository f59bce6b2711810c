/*
 * Signs claims text with a fresh Ed25519 key, runs the token through VerifyJwt and checks which
 * status comes back. The fixture signs whatever text a test gives it, so malformed claims arrive
 * under a genuine signature and reach the claims reader. The key set finds the public key by the
 * id "k" that the signed header names. Times are computed from the same fake clock that validation
 * reads, so a test can sit exactly on a boundary.
 */
#include "platform/jose/jwt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/core/clock.h"
#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

using std::chrono::seconds;

class JwtTest : public ::testing::Test {
 protected:
  // The id given here must equal the "kid" that Token writes; otherwise the key lookup would fail
  // before the claims were read.
  void SetUp() override {
    key_ = *GenerateEd25519();
    set_ = JwkSet({key_.PublicKey().WithKeyId("k")});
  }
  std::string Token(std::string_view claims) {
    return *SignEdDSA(R"({"alg":"EdDSA","kid":"k"})", claims, key_);
  }
  // Drops any fraction of a second. The "exp" case at now plus .5 can pass only while the clock's
  // own fraction is below one half.
  std::int64_t Now() const {
    return std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  }
  Result<Jwt> Verify(std::string_view claims, std::vector<std::string> required = {},
                     Duration leeway = {}) {
    return VerifyJwt(Token(claims), set_, JwtValidation{&clock_, leeway, std::move(required)});
  }

  // Validations hold its address, so advancing it changes the verdict on a token that is already
  // signed.
  FakeClock clock_;
  Jwk key_;
  JwkSet set_;
};

TEST_F(JwtTest, TimesAreCheckedExactlyInTheirOrder) {
  const std::int64_t now = Now();
  // Adds the outer braces here because fmt::format would need them doubled in every pattern.
  auto c = [](std::string body) { return "{" + body + "}"; };
  struct Case {
    std::string claims;
    std::optional<JoseStatus> status;
  };
  // "exp" equal to now has expired, while "nbf" and "iat" equal to now pass, since those two fail
  // only when later than now. In the row with all three times wrong, "iat" is reported because it
  // is checked first.
  const Case cases[] = {
      {c(fmt::format(R"("exp":{})", now + 1)), std::nullopt},
      {c(fmt::format(R"("exp":{})", now)), JoseStatus::kJwtExpired},
      {c(fmt::format(R"("exp":{})", now - 1)), JoseStatus::kJwtExpired},
      {c(fmt::format(R"("exp":{}.5)", now)), std::nullopt},  // fractions count: not rounded away
      {c(R"("sub":"no times at all")"), std::nullopt},
      {c(R"("exp":1)"), JoseStatus::kJwtExpired},
      {c(fmt::format(R"("nbf":{})", now)), std::nullopt},
      {c(fmt::format(R"("nbf":{})", now + 1)), JoseStatus::kJwtNotYetValid},
      {c(fmt::format(R"("iat":{})", now)), std::nullopt},
      {c(fmt::format(R"("iat":{})", now + 1)), JoseStatus::kJwtIssuedInFuture},
      // iat before exp before nbf.
      {c(fmt::format(R"("iat":{},"exp":{},"nbf":{})", now + 5, now - 5, now + 5)),
       JoseStatus::kJwtIssuedInFuture},
      {c(fmt::format(R"("exp":{},"nbf":{})", now - 5, now + 5)), JoseStatus::kJwtExpired},
      {c(R"("exp":1e300)"), std::nullopt},
      {c(R"("exp":99999999999)"), std::nullopt},  // beyond the clock's range: saturates
      {c(R"("nbf":-1e300)"), std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.claims);
    auto r = Verify(k.claims);
    if (!k.status) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a verified token.
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(StatusOf(r.error()), *k.status) << r.error().Message();
      EXPECT_EQ(KindOf(*k.status), FailureKind::kValidation);
    }
  }
}

TEST_F(JwtTest, LeewayWidensEachCheck) {
  const std::int64_t now = Now();
  // Without leeway "iat" already fails. With 30 seconds, "iat" and "nbf" at now + 30 are no longer
  // too late, but "exp" at now - 30 equals now - leeway and is expired. With 31, the limit moves
  // to now - 31 and the token passes.
  const std::string claims =
      fmt::format(R"({{"iat":{0},"nbf":{0},"exp":{1}}})", now + 30, now - 30);
  EXPECT_FALSE(Verify(claims));
  EXPECT_FALSE(Verify(claims, {}, seconds(30)));  // exp at now - leeway is still expired
  EXPECT_TRUE(Verify(claims, {}, seconds(31)));
}

TEST_F(JwtTest, TheClockDecides) {
  const std::string token = Token(fmt::format(R"({{"exp":{}}})", Now() + 10));
  JwtValidation v{&clock_, {}, {}};
  EXPECT_TRUE(VerifyJwt(token, set_, v));
  // Brings the clock exactly to "exp", where the same token stops being valid.
  clock_.Advance(seconds(10));
  auto r = VerifyJwt(token, set_, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwtExpired);
}

TEST_F(JwtTest, RequiredClaimsComeAfterTheTimes) {
  auto r = Verify(R"({"sub":"a"})", {"email"});
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwtMissingRequiredClaim);
  // Present as null counts as present.
  EXPECT_TRUE(Verify(R"({"email":null})", {"email"}));
  // Expired and missing the claim: expired wins.
  r = Verify(R"({"exp":1})", {"email"});
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwtExpired);
}

TEST_F(JwtTest, ClaimsThatCannotBeRead) {
  // The first four payloads are not JSON objects; the rest give a registered claim the wrong type.
  // A null counts as a wrong type here, although it satisfies a required claim.
  for (const char* claims :
       {"", "not json", "[1,2]", "\"text\"", R"({"exp":"tomorrow"})", R"({"exp":null})",
        R"({"iat":true})", R"({"nbf":{}})", R"({"iss":1})", R"({"sub":["a"]})", R"({"jti":null})",
        R"({"aud":1})", R"({"aud":["a",2]})"}) {
    SCOPED_TRACE(claims);
    auto r = Verify(claims);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwtClaimsParseError) << r.error().Message();
    EXPECT_EQ(KindOf(JoseStatus::kJwtClaimsParseError), FailureKind::kFormat);
  }
  EXPECT_TRUE(Verify(R"({"aud":"a"})"));
  EXPECT_TRUE(Verify(R"({"aud":["a","b"]})"));
}

// A registered claim is read by the last member of its name at the top
// level (escaped or not), and the failures are checked in a fixed order:
// iss, sub, jti, then aud, then iat, exp, nbf.
TEST_F(JwtTest, RegisteredClaimsByTheirLastMemberInAFixedOrder) {
  struct Case {
    const char* claims;
    // Holds the message without its "jwt: " prefix, which the comparison below adds.
    const char* failure;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"exp":"soon","exp":4102444800})", nullptr},
      {R"({"exp":4102444800,"exp":"soon"})", "claim \"exp\" is not a number"},
      {R"({"\u0065xp":"soon"})", "claim \"exp\" is not a number"},
      {R"({"iss":1,"iss":"a","sub":["b"],"sub":"b"})", nullptr},
      {R"({"sub":1,"iss":2})", "claim \"iss\" is not text"},
      {R"({"jti":1,"sub":2})", "claim \"sub\" is not text"},
      {R"({"nbf":"x","aud":1,"jti":false})", "claim \"jti\" is not text"},
      {R"({"nbf":"x","exp":"y","aud":1})", "claim \"aud\" is not text or a list of texts"},
      {R"({"nbf":"x","exp":"y","iat":"z"})", "claim \"iat\" is not a number"},
      {R"({"nbf":"x","exp":"y"})", "claim \"exp\" is not a number"},
      {R"({"nbf":"x"})", "claim \"nbf\" is not a number"},
      {R"({"x":{"exp":"soon","iss":1},"y":[{"aud":2}]})", nullptr},
      {R"({"ex":"a","expx":"b","EXP":"c","is":1,"issuer":2})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    auto r = Verify(c.claims);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwtClaimsParseError);
    EXPECT_EQ(r.error().Message(), std::string("jwt: ") + c.failure);
  }
  // The first "exp" would be expired and is overridden by the second; "nbf" likewise yields 4, not
  // 3.
  auto r = Verify(R"({"exp":1,"exp":4102444800,"iat":2,"nbf":3,"nbf":4})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r->Expiry(), TimePoint(seconds(4102444800)));
  EXPECT_EQ(*r->NotBefore(), TimePoint(seconds(4)));
  EXPECT_EQ(*r->IssuedAt(), TimePoint(seconds(2)));
}

TEST_F(JwtTest, ClaimsAndHeaderAreKeptWhole) {
  auto r = Verify(R"({"sub":"a","n":1.5,"o":{"x":[1]},"z":null,"exp":4102444800})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Claims().Members().size(), 5u);
  EXPECT_TRUE(r->HasClaim("z"));
  EXPECT_EQ(r->Claims().Find("o")->Find("x")->Items().at(0).AsInt(), 1);
  EXPECT_EQ(r->Claims().Find("n")->NumberText(), "1.5");
  EXPECT_EQ(r->Header()["kid"], "k");
  EXPECT_EQ(r->KeyId(), "k");
  EXPECT_EQ(r->Algorithm(), "EdDSA");
  ASSERT_TRUE(r->Expiry());
  EXPECT_EQ(*r->Expiry(), TimePoint(seconds(4102444800)));
}

TEST_F(JwtTest, SignatureFailuresComeBeforeClaims) {
  // A token whose claims are unreadable but whose signature is wrong fails
  // on the signature.
  auto other = *GenerateEd25519();
  // The header names the same "k" as the set's key, so the lookup succeeds and the mismatch shows
  // up in the signature check.
  std::string token = *SignEdDSA(R"({"alg":"EdDSA","kid":"k"})", "not json", other);
  auto r = VerifyJwt(token, set_, JwtValidation{&clock_, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwsSignatureInvalid);
  EXPECT_EQ(KindOf(JoseStatus::kJwsSignatureInvalid), FailureKind::kVerification);
  // The status survives wrapping by the caller.
  Error wrapped = Error::Wrap("authenticate", r.error());
  EXPECT_EQ(StatusOf(wrapped), JoseStatus::kJwsSignatureInvalid);
}

}  // namespace
}  // namespace brenvix::jose
