/*
 * Runs the JWS code against keys generated for the run and compares the statuses, and in places
 * the message texts, that come back. KeySetTest holds two Ed25519 keys: tokens are signed with the
 * first, while the second supplies keys that fit the algorithm but fail on the signature. Tokens
 * with headers that SignEdDSA would refuse are put together from B64 parts instead. Many table
 * rows break one thing in an otherwise acceptable token or set, so the expected status also fixes
 * which check speaks first.
 */
#include "platform/jose/jws.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/base64.h"
#include "platform/jose/jwk.h"
#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

// Encodes as the parts of a compact token are encoded, without padding, so that a test can build a
// header or payload that was never signed.
std::string B64(std::string_view s) { return base64::Encode(s, base64::kRawUrl); }

// Two Ed25519 keys, and a token of the first one with the given header.
class KeySetTest : public ::testing::Test {
 protected:
  // Both keys are Ed25519, so a key of `other_` is not skipped as unfit: it is tried and fails on
  // the signature.
  void SetUp() override {
    signing_ = *GenerateEd25519();
    other_ = *GenerateEd25519();
  }
  // Goes through SignEdDSA, so the header must carry "alg":"EdDSA"; for another header the result
  // is an error and dereferencing it is invalid. Its kid is free text and need not name a key that
  // exists.
  std::string Token(std::string_view header_json, std::string_view payload = R"({"sub":"a"})") {
    return *SignEdDSA(header_json, payload, signing_);
  }
  // The key material is that of `signing_` whatever the kid, so when a token is refused under such
  // a key the cause is a member set on it, not the key itself.
  Jwk Pub(std::string kid) { return signing_.PublicKey().WithKeyId(std::move(kid)); }

  Jwk signing_, other_;
};

// The kid picks one key, and that key's own members then decide; a refusal does not move on to
// another key.
TEST_F(KeySetTest, ByKeyIdFindsTheKeyAndAppliesItsMembers) {
  const std::string with_kid = Token(R"({"alg":"EdDSA","kid":"k1"})");
  const std::string no_kid = Token(R"({"alg":"EdDSA"})");
  auto ec = *GenerateEc(Curve::kP256);
  struct Case {
    const char* name;
    std::string token;
    std::vector<Jwk> keys;
    std::optional<JoseStatus> status;  // nullopt: verifies
  };
  // In "first key with the kid decides" the key at index 0 is named k1 but is not the signer. The
  // right key at index 1 has the same kid and is not tried, so the signature fails. In "key alg
  // hmac" the key is really Ed25519: its "alg" text alone is enough for the symmetric refusal.
  // "key type other" shows that a key without "alg" is still held to its type.
  const Case cases[] = {
      {"match", with_kid, {other_.PublicKey().WithKeyId("k0"), Pub("k1")}, std::nullopt},
      {"key alg equal", with_kid, {Pub("k1").WithAlgorithm("EdDSA")}, std::nullopt},
      {"use sig", with_kid, {Pub("k1").WithUse("sig")}, std::nullopt},
      {"no kid header", no_kid, {Pub("k1")}, JoseStatus::kJwtMissingKid},
      {"kid unknown", with_kid, {Pub("k2")}, JoseStatus::kJwksKidNotFound},
      {"first key with the kid decides",
       with_kid,
       {other_.PublicKey().WithKeyId("k1"), Pub("k1")},
       JoseStatus::kJwsSignatureInvalid},
      {"use enc", with_kid, {Pub("k1").WithUse("enc")}, JoseStatus::kJwksKeyUseNotSig},
      {"key alg other",
       with_kid,
       {Pub("k1").WithAlgorithm("ES256")},
       JoseStatus::kJwksKidAlgMismatch},
      {"key alg unknown",
       with_kid,
       {Pub("k1").WithAlgorithm("RSA-OAEP")},
       JoseStatus::kJwksKeyAlgUnsupported},
      {"key alg hmac",
       with_kid,
       {Pub("k1").WithAlgorithm("HS256")},
       JoseStatus::kJwsSymmetricRefused},
      {"key type other",
       with_kid,
       {ec.PublicKey().WithKeyId("k1")},
       JoseStatus::kJwksKidAlgMismatch},
      {"private key in set works", with_kid, {signing_.WithKeyId("k1")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No selection is passed, so this also covers the default, kByKeyId.
    auto r = VerifyJwsWithKeySet(c.token, JwkSet(c.keys));
    // `c.status` may be dereferenced only in the other branch; here it is nullopt and the payload
    // must come back as signed.
    if (!c.status) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->payload, R"({"sub":"a"})");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(StatusOf(r.error()), *c.status) << r.error().Message();
    }
  }
}

TEST_F(KeySetTest, UnknownKidTextNamesTheKid) {
  // The set is not empty but holds only "x", so the message has to quote the token's kid, not the
  // set's.
  auto r = VerifyJwsWithKeySet(Token(R"({"alg":"EdDSA","kid":"abc"})"), JwkSet({Pub("x")}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed to find key with key ID \"abc\" in key set"),
            std::string::npos)
      << r.error().Message();
}

TEST_F(KeySetTest, SymmetricKeysNeverVerify) {
  // An HS256 token whose MAC is right under the set's own oct key: the set is
  // public, so it proves nothing and is refused with or without kid.
  auto oct =
      ParseJwk(R"({"kty":"oct","kid":"h","k":"c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXh4eHg"})");
  // A failed parse must stop the test here, since `*oct` is used in the sets below.
  ASSERT_TRUE(oct);
  // Assembled by hand because Token can make EdDSA tokens only.
  std::string hs = B64(R"({"alg":"HS256","kid":"h"})") + "." + B64("{}") + ".AAAA";
  // The kid "h" names the oct key, so by-kid selection would find it; any-key selection would come
  // to it without the kid. Both must give the same status, not a "no matching key" from the
  // second.
  for (KeySelection sel : {KeySelection::kByKeyId, KeySelection::kAnyKey}) {
    auto r = VerifyJwsWithKeySet(hs, JwkSet({*oct}), sel);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwsSymmetricRefused);
  }
  // An oct key named by an EdDSA token's kid is refused too.
  auto r = VerifyJwsWithKeySet(Token(R"({"alg":"EdDSA","kid":"h"})"), JwkSet({*oct}));
  // The token's algorithm is acceptable this time, so the refusal has to come from the type of the
  // selected key.
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwsSymmetricRefused);
}

TEST_F(KeySetTest, AnyKeyTriesEverySuitableKey) {
  // Without a kid this token would fail under kByKeyId, so a success below shows that the any-key
  // path was taken.
  const std::string token = Token(R"({"alg":"EdDSA"})");
  auto ec = *GenerateEc(Curve::kP256);
  // Keys that do not fit are skipped; a later one verifies.
  JwkSet set({ec.PublicKey(), other_.PublicKey(), signing_.PublicKey().WithUse("enc"),
              signing_.PublicKey()});
  // The four keys in turn: the EC key does not fit EdDSA, the other Ed25519 key fits but fails on
  // the signature, the third would verify but is marked "enc", and the fourth verifies. A failed
  // signature must therefore not end the search.
  EXPECT_TRUE(VerifyJwsWithKeySet(token, set, KeySelection::kAnyKey));
  // One suitable key was tried and failed, so the status speaks of the signature.
  auto r = VerifyJwsWithKeySet(token, JwkSet({other_.PublicKey()}), KeySelection::kAnyKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwsSignatureInvalid);
  // Here both keys are skipped and no signature is checked, which is a different outcome from a
  // failed one. The second key would have verified had its "use" been ignored.
  r = VerifyJwsWithKeySet(token, JwkSet({ec.PublicKey(), signing_.PublicKey().WithUse("enc")}),
                          KeySelection::kAnyKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwksNoMatchingKey);
  // An empty set counts like a set whose keys are all skipped.
  r = VerifyJwsWithKeySet(token, JwkSet(), KeySelection::kAnyKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwksNoMatchingKey);
}

// A set verifies some token exactly when one of its keys passes the same
// checks verification applies; a set that cannot is named by its first key.
TEST_F(KeySetTest, CanVerifySomeTokenFollowsTheVerifiersRules) {
  auto oct = *ParseJwk(R"({"kty":"oct","kid":"h","k":"c2VjcmV0LXNlY3JldC1zZWNyZXQ"})");
  auto rsa = *GenerateRsa(2048);
  auto ec = *GenerateEc(Curve::kP384);
  struct Case {
    const char* name;
    std::vector<Jwk> keys;
    std::string refused;  // the reason's text; empty: some token verifies
  };
  // The reason names the key by index and adds the kid when it has one. The first key of
  // "encryption only" has both an unsuitable "use" and an unsuitable "alg"; the text names "use",
  // so that is checked first. In "algorithm that fits no key type" a P-384 key claims ES256, which
  // needs P-256. "one signing key among them" puts two unusable keys ahead of the RSA key, so the
  // first refusal must not settle the answer.
  const Case cases[] = {
      {"empty", {}, "no key of the set can verify a token: jws: the set is empty"},
      {"oct only", {oct}, "key 0 (kid \"h\"): jws: symmetric keys are refused"},
      {"encryption only",
       {rsa.PublicKey().WithUse("enc").WithAlgorithm("RSA-OAEP-256"), Pub("e").WithUse("enc")},
       "key 0: jws: key use \"enc\" is not \"sig\""},
      {"hmac and key-wrap algorithms",
       {Pub("a").WithAlgorithm("HS256"), ec.PublicKey().WithAlgorithm("ECDH-ES")},
       "key 0 (kid \"a\"): jws: HMAC keys are refused"},
      {"algorithm that fits no key type", {ec.PublicKey().WithAlgorithm("ES256")}, "does not fit"},
      {"one signing key among them", {oct, Pub("e").WithUse("enc"), rsa.PublicKey()}, ""},
      {"use sig", {ec.PublicKey().WithUse("sig")}, ""},
      {"no use or alg", {Pub("k")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = CanVerifySomeToken(JwkSet(c.keys));
    // An empty text marks a row that must succeed; such a row has no error to read below.
    if (c.refused.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s);
    // The prefix is checked by itself because the rows other than "empty" give just the later part
    // of the message.
    EXPECT_TRUE(s.error().Message().starts_with("no key of the set can verify a token: "))
        << s.error().Message();
    EXPECT_NE(s.error().Message().find(c.refused), std::string::npos) << s.error().Message();
  }
}

TEST_F(KeySetTest, DamagedTokensFailByName) {
  const std::string good = Token(R"({"alg":"EdDSA","kid":"k1"})");
  // The base64url alphabet has no dot, so the first and last dots of a good token are the two that
  // separate its parts.
  const std::size_t d1 = good.find('.');
  const std::size_t d2 = good.rfind('.');
  // Replaces the header and keeps the payload and signature, with their leading dots. The old
  // signature does not cover the new header, so a row that expects some other status proves that
  // its check comes before the signature's.
  auto with = [&](std::string header) {
    return B64(header) + good.substr(d1, d2 - d1) + good.substr(d2);
  };
  struct Case {
    const char* name;
    std::string token;
    JoseStatus status;
  };
  // "signature cut" still decodes: 64 bytes take 86 characters, and the 84 left give 63 bytes, so
  // it fails as a signature and not as an encoding. "signature empty" keeps the second dot and so
  // has three parts, unlike "two parts", which stops before it. "alg of another key type" is
  // refused before any RSA check, because the key that the kid selects is Ed25519.
  const Case cases[] = {
      {"empty", "", JoseStatus::kJwsEmpty},
      {"no dots", "abc", JoseStatus::kJwtBadFormat},
      {"two parts", good.substr(0, d2), JoseStatus::kJwtBadFormat},
      {"four parts", good + ".x", JoseStatus::kJwtBadFormat},
      {"json serialization", R"({"payload":"e30","signatures":[]})", JoseStatus::kJwtBadFormat},
      {"header not base64", "!!" + good.substr(d1), JoseStatus::kJwsBadHeader},
      {"header not json", with("{nope"), JoseStatus::kJwsBadHeader},
      {"header an array", with("[1]"), JoseStatus::kJwsBadHeader},
      {"kid a number", with(R"({"alg":"EdDSA","kid":1})"), JoseStatus::kJwsBadHeader},
      {"payload not base64", good.substr(0, d1) + ".*" + good.substr(d2),
       JoseStatus::kJwsBadPayload},
      {"signature not base64", good.substr(0, d2) + ".a=b", JoseStatus::kJwsBadSignatureEncoding},
      {"signature cut", good.substr(0, good.size() - 2), JoseStatus::kJwsSignatureInvalid},
      {"signature empty", good.substr(0, d2 + 1), JoseStatus::kJwsSignatureInvalid},
      {"header changed", with(R"({"alg":"EdDSA","kid":"k1","x":1})"),
       JoseStatus::kJwsSignatureInvalid},
      {"payload changed", good.substr(0, d1) + "." + B64(R"({"sub":"b"})") + good.substr(d2),
       JoseStatus::kJwsSignatureInvalid},
      {"alg none", with(R"({"alg":"none","kid":"k1"})"), JoseStatus::kJwsAlgNone},
      {"alg missing", with(R"({"kid":"k1"})"), JoseStatus::kJwsAlgUnsupported},
      {"alg unknown", with(R"({"alg":"ES256K","kid":"k1"})"), JoseStatus::kJwsAlgUnsupported},
      {"alg HS512", with(R"({"alg":"HS512","kid":"k1"})"), JoseStatus::kJwsSymmetricRefused},
      {"alg of another key type", with(R"({"alg":"RS256","kid":"k1"})"),
       JoseStatus::kJwksKidAlgMismatch},
      {"crit", with(R"({"alg":"EdDSA","kid":"k1","crit":["b64"],"b64":false})"),
       JoseStatus::kJwsCritUnsupported},
  };
  // This key verifies the undamaged token, so each failure below is due to the damage.
  JwkSet set({Pub("k1")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyJwsWithKeySet(c.token, set);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), c.status) << r.error().Message();
  }
}

// How the protected header is read: only top-level members count, a
// repeated name takes its last value, "alg" and "kid" must then be text, and
// the text must be one whole strict JSON object. A header that is read ends
// on the (absent) signature; the others end with their own status.
TEST_F(KeySetTest, HeaderReadingRules) {
  const std::string payload = B64(R"({"sub":"a"})");
  // 64 bytes is the length of an Ed25519 signature, so a header that passes its checks gets as far
  // as the signature and fails there rather than on the encoding.
  const std::string no_signature = B64(std::string(64, '\0'));
  // The header object is itself a level: 999 arrays inside it make 1000 levels, which are
  // accepted, and 1000 arrays make 1001, which are not.
  const std::string deep = std::string(999, '[') + std::string(999, ']');
  const std::string too_deep = std::string(1000, '[') + std::string(1000, ']');
  // A long kid must come back whole; the set knows only "k1", so the token ends with an unknown
  // kid.
  const std::string long_kid(40, 'k');
  struct Case {
    const char* name;
    std::string header;
    JoseStatus status;
    // Left empty in rows whose header is refused, where there is no parsed result to compare.
    std::string alg, kid;  // as read, when the header reads
    // The empty text is found in any message, so a row without one checks the status alone.
    const char* message = "";
  };
  const Case cases[] = {
      {"plain", R"({"alg":"EdDSA","kid":"k1"})", JoseStatus::kJwsSignatureInvalid, "EdDSA", "k1"},
      {"other members", R"({"typ":"JWT","alg":"EdDSA","kid":"k1","x":[1,{"y":null}]})",
       JoseStatus::kJwsSignatureInvalid, "EdDSA", "k1"},
      {"white space and byte order mark", "\xEF\xBB\xBF { \"alg\" : \"EdDSA\" ,\n\"kid\":\"k1\" } ",
       JoseStatus::kJwsSignatureInvalid, "EdDSA", "k1"},
      {"escapes in names and values", R"({"\u0061lg":"\u0045dDSA","kid":"k\u0031"})",
       JoseStatus::kJwsSignatureInvalid, "EdDSA", "k1"},
      {"repeated alg: the last counts", R"({"alg":"RS256","kid":"k1","alg":"EdDSA"})",
       JoseStatus::kJwsSignatureInvalid, "EdDSA", "k1"},
      {"repeated alg: an earlier non-text is overridden", R"({"alg":1,"alg":"EdDSA","kid":"k1"})",
       JoseStatus::kJwsSignatureInvalid, "EdDSA", "k1"},
      {"repeated alg: the last non-text", R"({"alg":"EdDSA","kid":"k1","alg":{"a":1}})",
       JoseStatus::kJwsBadHeader, "", "", "header \"alg\" is not text"},
      {"repeated kid: the last counts", R"({"alg":"EdDSA","kid":"k0","kid":"k1"})",
       JoseStatus::kJwsSignatureInvalid, "EdDSA", "k1"},
      {"repeated kid: the last non-text", R"({"alg":"EdDSA","kid":"k1","kid":["k1"]})",
       JoseStatus::kJwsBadHeader, "", "", "header \"kid\" is not text"},
      {"nested members are not read",
       R"({"x":{"alg":"RS256","kid":"k9","crit":[]},"alg":"EdDSA","y":[{"kid":1}],"kid":"k1"})",
       JoseStatus::kJwsSignatureInvalid, "EdDSA", "k1"},
      {"only a nested alg", R"({"x":{"alg":"EdDSA"},"kid":"k1"})", JoseStatus::kJwsAlgUnsupported,
       "", "k1", "header has no \"alg\""},
      {"empty object", "{}", JoseStatus::kJwsAlgUnsupported, "", "", "header has no \"alg\""},
      {"alg empty text", R"({"alg":"","kid":"k1"})", JoseStatus::kJwsAlgUnsupported, "", "k1"},
      {"alg null", R"({"alg":null,"kid":"k1"})", JoseStatus::kJwsBadHeader, "", "",
       "header \"alg\" is not text"},
      {"alg before kid", R"({"kid":2,"alg":true})", JoseStatus::kJwsBadHeader, "", "",
       "header \"alg\" is not text"},
      {"kid null", R"({"alg":"EdDSA","kid":null})", JoseStatus::kJwsBadHeader, "", "",
       "header \"kid\" is not text"},
      {"kid empty text", R"({"alg":"EdDSA","kid":""})", JoseStatus::kJwtMissingKid, "EdDSA", ""},
      {"long kid", R"({"alg":"EdDSA","kid":")" + long_kid + "\"}", JoseStatus::kJwksKidNotFound,
       "EdDSA", long_kid},
      {"crit of any value", R"({"alg":"EdDSA","kid":"k1","crit":null})",
       JoseStatus::kJwsCritUnsupported, "EdDSA", "k1"},
      {"alg checked before crit", R"({"crit":["b64"],"alg":"none"})", JoseStatus::kJwsAlgNone,
       "none", ""},
      {"nesting at the limit", R"({"alg":"EdDSA","kid":"k1","x":)" + deep + "}",
       JoseStatus::kJwsSignatureInvalid, "EdDSA", "k1"},
      {"nesting past the limit", R"({"alg":"EdDSA","kid":"k1","x":)" + too_deep + "}",
       JoseStatus::kJwsBadHeader},
      {"empty", "", JoseStatus::kJwsBadHeader, "", "", "protected header is not a JSON object"},
      {"text", R"("EdDSA")", JoseStatus::kJwsBadHeader},
      {"null", "null", JoseStatus::kJwsBadHeader},
      {"array of an object", R"([{"alg":"EdDSA","kid":"k1"}])", JoseStatus::kJwsBadHeader},
      {"content after the object", R"({"alg":"EdDSA","kid":"k1"} {})", JoseStatus::kJwsBadHeader},
      {"unclosed", R"({"alg":"EdDSA","kid":"k1")", JoseStatus::kJwsBadHeader},
      {"trailing comma", R"({"alg":"EdDSA","kid":"k1",})", JoseStatus::kJwsBadHeader},
      {"invalid UTF-8 elsewhere", "{\"alg\":\"EdDSA\",\"kid\":\"k1\",\"x\":\"\xff\"}",
       JoseStatus::kJwsBadHeader},
      {"lone surrogate elsewhere", R"({"alg":"EdDSA","kid":"k1","x":"\ud800"})",
       JoseStatus::kJwsBadHeader},
      {"number out of range elsewhere", R"({"alg":"EdDSA","kid":"k1","x":1e400})",
       JoseStatus::kJwsBadHeader},
      {"control character in kid", "{\"alg\":\"EdDSA\",\"kid\":\"k\x01\"}",
       JoseStatus::kJwsBadHeader},
  };
  JwkSet set({Pub("k1")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = B64(c.header) + "." + payload + "." + no_signature;
    auto parsed = ParseJwsCompact(token);
    // A bad header must already be refused by the parser. Other rows must parse even where
    // verification refuses them, such as "alg":"none", since parsing does not judge the algorithm.
    if (c.status == JoseStatus::kJwsBadHeader) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(StatusOf(parsed.error()), JoseStatus::kJwsBadHeader);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_EQ(parsed->alg, c.alg);
      EXPECT_EQ(parsed->kid, c.kid);
      // The text is kept as it was sent, with its white space, byte order mark and repeated names,
      // not written anew from what was read.
      EXPECT_EQ(parsed->header_json, c.header);
    }
    // The same token goes through full verification, where a parser failure must arrive with its
    // status unchanged.
    auto r = VerifyJwsWithKeySet(token, set);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), c.status) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
  }
}

TEST(SignEdDSA, RefusesUnsuitableKeysAndHeaders) {
  auto ed = *GenerateEd25519();
  auto ec = *GenerateEc(Curve::kP256);
  // The header and key type are right, so the missing private half is the one reason left.
  auto r = SignEdDSA(R"({"alg":"EdDSA"})", "x", ed.PublicKey());
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kKeyNotPrivate);
  // `ec` is a private key, so this refusal is about its type.
  r = SignEdDSA(R"({"alg":"EdDSA"})", "x", ec);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kKeyAlgMismatch);
  // The key could sign, but the header would announce an algorithm other than the one used.
  r = SignEdDSA(R"({"alg":"ES256"})", "x", ed);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kSignBadHeader);
  // A default-made key must fail rather than sign; which status it gives is left open.
  r = SignEdDSA(R"({"alg":"EdDSA"})", "x", Jwk());
  ASSERT_FALSE(r);
}

TEST(SignEdDSA, AHeaderEncodedOnceSignsTheSameTokensAndRefusesTheSame) {
  auto ed = *GenerateEd25519();
  // A short header and one of over 450 characters, so that the result is shown not to depend on a
  // small encoded size.
  const std::string headers[] = {
      R"({"alg":"EdDSA"})",
      R"({"alg":"EdDSA","jwk_proof":")" + std::string(450, 'p') + R"(","typ":"JWT+BVXAT"})"};
  const std::string payloads[] = {"", "x", std::string(1000, 'y')};
  for (const std::string& h : headers) {
    auto header = EdDSAHeader::Make(h);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->Encoded(), B64(h));
    // Ed25519 signatures are deterministic: the same key and input give the same bytes, so whole
    // tokens can be compared. ECDSA would not allow this.
    for (const std::string& p : payloads)
      EXPECT_EQ(*SignEdDSA(*header, p, ed), *SignEdDSA(h, p, ed));
    // Making the header says nothing about the key, so the key's checks have to happen again at
    // signing.
    auto r = SignEdDSA(*header, "x", ed.PublicKey());
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), JoseStatus::kKeyNotPrivate);
    r = SignEdDSA(*header, "x", *GenerateEc(Curve::kP256));
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), JoseStatus::kKeyAlgMismatch);
  }
  // A wrong "alg" is caught when the header is made, before any key is involved.
  auto bad = EdDSAHeader::Make(R"({"alg":"ES256"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(StatusOf(bad.error()), JoseStatus::kSignBadHeader);
}

TEST(VerifySignature, EcdsaNeedsRawSignaturesOfTheCurveSize) {
  // DER-encoded or half-sized ECDSA signatures never verify; the curve must
  // match the algorithm.
  auto p384 = *GenerateEc(Curve::kP384);
  // A P-384 signature is r and s of 48 bytes each, 96 together. Here r starts with the byte 1 and
  // s is zero.
  unsigned char sig[96] = {1};
  // One byte short, so it cannot be split into two halves of 48.
  auto r = VerifySignature(SignatureAlgorithm::kES384, p384, "x", std::span(sig, 95));
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwsSignatureInvalid);
  // The length is right now, but s is zero and ECDSA requires it to be at least 1, so this fails
  // as a signature too.
  r = VerifySignature(SignatureAlgorithm::kES384, p384, "x", std::span(sig, 96));
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwsSignatureInvalid);
  // 64 bytes is the right size for ES256, which leaves the key's curve as the cause, and that has
  // its own status.
  r = VerifySignature(SignatureAlgorithm::kES256, p384, "x", std::span(sig, 64));
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kKeyAlgMismatch);
}

}  // namespace
}  // namespace brenvix::jose
