// The worked examples of RFC 7515, 7516, 7517, 7518 and 8037, as fixed
// vectors.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/base64.h"
#include "platform/jose/jwa.h"
#include "platform/jose/jwe.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jwk_internal.h"
#include "platform/jose/jws.h"
#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

// Decodes unpadded base64url. The result is dereferenced without a check, so pass only literals
// known to be well formed.
std::string B(std::string_view b64url) { return *base64::Decode(b64url, base64::kRawUrl); }
// Takes int so that the RFCs' decimal lists can be pasted as they are: 177 in a list of char would
// be a narrowing error where char is signed. Values must lie in 0 to 255. Zero bytes are kept,
// because each value is pushed singly and no C string is involved.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}
SecureBytes Sb(std::string_view s) { return ToSecureBytes(s); }

// RFC 7515 A.2.1 / A.3.1: the payload of the first examples.
constexpr char kJoePayloadB64[] =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlf"
    "Q";

// RFC 7515 A.2: RS256.
constexpr char kRfc7515RsaKey[] =
    R"({"kty":"RSA","n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ","e":"AQAB"})";
// Adjacent literals are joined by the compiler, so the breaks between them carry no meaning.
constexpr char kRfc7515RsaSig[] =
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_"
    "O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_"
    "nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-"
    "eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igc"
    "N_IoypGlUPQGe77Rw";

// RFC 7515 A.3: ES256.
constexpr char kRfc7515EcKey[] =
    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
// An ES256 signature is the two 32-byte numbers r and s side by side, not DER: 64 bytes, hence 86
// characters.
constexpr char kRfc7515EcSig[] =
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

// RFC 7515 A.4: ES512 over "Payload".
constexpr char kRfc7515P521Key[] =
    R"({"kty":"EC","crv":"P-521","x":"AekpBQ8ST8a8VcfVOTNl353vSrDCLLJXmPk06wTjxrrjcBpXp5EOnYG_NjFZ6OvLFV1jSfS9tsz4qUxcWceqwQGk","y":"ADSmRA43Z1DSNx_RvcLI87cdL07l6jQyyBXMoxVg_l2Th-x3S1WDhjDly79ajL4Kkd0AZMaZmh9ubmf63e3kyMj2"})";
// A whole compact token, unlike the two signatures above. Each half of an ES512 signature takes 66
// bytes, since 521 bits do not fit in 65, so the last part is 132 bytes or 176 characters.
constexpr char kRfc7515P521Jws[] =
    "eyJhbGciOiJFUzUxMiJ9.UGF5bG9hZA.AdwMgeerwtHoh-l192l60hp9wAHZFVJbLfD_UxMi70cwnZOYaRI1bKPWROc-"
    "mZZqwqT2SI-"
    "KGDKB34XO0aw_"
    "7XdtAG8GaSwFKdCAPZgoXD2YBJZCPEX3xKpRwcdOO8KpEHwJjyqOgzDO7iKvU8vcnwNrmxYbSW9ERBXukOXolLzeO_"
    "Jn";

// RFC 8037 A.1, A.4.
constexpr char kRfc8037Key[] =
    R"({"kty":"OKP","crv":"Ed25519","d":"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})";
// Used in both directions: as the exact output expected from signing and as the input to
// verification.
constexpr char kRfc8037Jws[] =
    "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
    "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";

// Runs each key and token through the same two checks: the genuine token must verify and give back
// its decoded payload, and a damaged copy must fail for the right reason.
TEST(Rfc7515, RsaEcdsaExamplesVerify) {
  struct Case {
    const char* key;
    std::string jws;
    std::string payload_prefix;
  };
  std::vector<Case> cases = {
      {kRfc7515RsaKey, std::string("eyJhbGciOiJSUzI1NiJ9.") + kJoePayloadB64 + "." + kRfc7515RsaSig,
       "{\"iss\":\"joe\""},
      {kRfc7515EcKey, std::string("eyJhbGciOiJFUzI1NiJ9.") + kJoePayloadB64 + "." + kRfc7515EcSig,
       "{\"iss\":\"joe\""},
      {kRfc7515P521Key, kRfc7515P521Jws, "Payload"},
  };
  for (const Case& c : cases) {
    // 24 characters cover the header that tells the cases apart: for RS256, 20 of header, the dot
    // and 3 of payload.
    SCOPED_TRACE(c.jws.substr(0, 24));
    auto key = ParseJwk(c.key);
    ASSERT_TRUE(key) << key.error().Message();
    auto ok = VerifyJws(c.jws, *key);
    ASSERT_TRUE(ok) << ok.error().Message();
    // Only the start is compared, which is enough to show that the payload came back decoded. For
    // the ES512 case the prefix is the entire payload.
    EXPECT_EQ(ok->payload.substr(0, c.payload_prefix.size()), c.payload_prefix);
    // One flipped bit of the signature fails.
    std::string bad = c.jws;
    // The choice between A and B guarantees a change whatever stood there; in the RS256 case an e
    // becomes A. Both letters are base64url, so the text still decodes and the failure comes from
    // the signature check, not from kJwsBadSignatureEncoding. The last character is avoided
    // because it can hold spare bits that are not part of the signature.
    bad[bad.size() - 5] = bad[bad.size() - 5] == 'A' ? 'B' : 'A';
    auto refused = VerifyJws(bad, *key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(StatusOf(refused.error()), JoseStatus::kJwsSignatureInvalid);
  }
}

// A key keeps its verification contexts once made; threads verifying with
// one key at once, good and damaged tokens interleaved, each get their own
// answer, and a copy of the key (another kid) verifies as well.
TEST(Rfc7515, OneKeyVerifiesFromManyThreadsAtOnce) {
  struct Case {
    const char* key;
    std::string jws;
  };
  const std::vector<Case> cases = {
      {kRfc7515RsaKey, std::string("eyJhbGciOiJSUzI1NiJ9.") + kJoePayloadB64 + "." + kRfc7515RsaSig},
      {kRfc7515EcKey, std::string("eyJhbGciOiJFUzI1NiJ9.") + kJoePayloadB64 + "." + kRfc7515EcSig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jws.substr(0, 24));
    auto key = ParseJwk(c.key);
    ASSERT_TRUE(key);
    std::string bad = c.jws;
    // Same damage as in the test above: the signature still decodes but no longer verifies.
    bad[bad.size() - 5] = bad[bad.size() - 5] == 'A' ? 'B' : 'A';
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The key, tokens and counter are shared by reference, which is the point of the test. t is
      // copied, because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          // Parity mixes the two tokens. At i = 0, thread 0 takes the good one and thread 1 the
          // bad one, and each thread checks 20 of each.
          const bool good = (i + t) % 2 == 0;
          // Counts errors both ways, a good token refused and a bad one accepted. The counter is
          // atomic because all eight threads may add to it.
          if (static_cast<bool>(VerifyJws(good ? c.jws : bad, *key)) != good) ++wrong;
        }
      });
    }
    // Joining must come before the count is read and before the captured locals go out of scope.
    // Destroying a thread that is still joinable would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // The copy is taken after the original has been used, so it is tested against a key whose
    // contexts already exist. It must refuse the bad token as well as accept the good one.
    Jwk renamed = key->WithKeyId("copy");
    EXPECT_TRUE(VerifyJws(c.jws, renamed));
    EXPECT_FALSE(VerifyJws(bad, renamed));
  }
}

// The set holds the very key that made the HS256 token, so a refusal here is a matter of policy
// and not of a missing or wrong key.
TEST(Rfc7515, HmacAndUnsecuredExamplesAreRefused) {
  // A.1 (HS256 with the A.1 key, which RFC 7517 A.3 lists) and A.5 ("none").
  auto set = ParseJwkSet(
      R"({"keys":[{"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow","kid":"hmac"}]})");
  ASSERT_TRUE(set);
  std::string hs256 = std::string("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.") + kJoePayloadB64 +
                      ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // kAnyKey lets a token without a "kid" reach the algorithm check, so the expected status cannot
  // be masked by kJwtMissingKid.
  auto r = VerifyJwsWithKeySet(hs256, *set, KeySelection::kAnyKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwsSymmetricRefused);
  // The trailing dot leaves an empty third part. Without it the text would have two parts and fail
  // as kJwtBadFormat before "alg" mattered.
  std::string none = std::string("eyJhbGciOiJub25lIn0.") + kJoePayloadB64 + ".";
  r = VerifyJwsWithKeySet(none, *set, KeySelection::kAnyKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwsAlgNone);
  auto key = ParseJwk(kRfc7515EcKey);
  ASSERT_TRUE(key);
  // Verifying with a single key is a separate entry point, so the refusal of "none" is checked
  // there too.
  r = VerifyJws(none, *key);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJwsAlgNone);
}

TEST(Rfc8037, Ed25519KeySigningAndVerification) {
  auto key = ParseJwk(kRfc8037Key);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(key->HasPrivate());
  // A.2: the public key.
  EXPECT_EQ(*key->PublicJson(),
            R"({"crv":"Ed25519","kty":"OKP","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
  // A.4: Ed25519 signatures are deterministic, so ours equals the RFC's.
  auto jws = SignEdDSA(R"({"alg":"EdDSA"})", "Example of Ed25519 signing", *key);
  ASSERT_TRUE(jws) << jws.error().Message();
  // Compares all three parts at once. This would not work for ordinary ECDSA, where a random
  // number makes each signature different.
  EXPECT_EQ(*jws, kRfc8037Jws);
  // A.5: verification with the public key alone.
  auto ok = VerifyJws(kRfc8037Jws, key->PublicKey());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->payload, "Example of Ed25519 signing");
}

// Goes through public, private and symmetric keys in turn, checking what parsing reads from the
// members and what PublicJson writes back.
TEST(Rfc7517, KeySetExamplesParse) {
  // A.1: public keys.
  auto pub = ParseJwkSet(R"({"keys":[
    {"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4","y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","use":"enc","kid":"1"},
    {"kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw","e":"AQAB","alg":"RS256","kid":"2011-04-29"}]})");
  ASSERT_TRUE(pub) << pub.error().Message();
  ASSERT_EQ(pub->size(), 2u);
  // Keys keep their order in the set, so index 0 is the EC key.
  const Jwk& ec = pub->Keys()[0];
  EXPECT_EQ(ec.Type(), KeyType::kEc);
  EXPECT_EQ(ec.GetCurve(), Curve::kP256);
  // A key meant for encryption is still parsed. "use" is only recorded here, and kJwksKeyUseNotSig
  // belongs to verification.
  EXPECT_EQ(ec.Use(), "enc");
  EXPECT_FALSE(ec.HasPrivate());
  const Jwk* rsa = pub->FindByKeyId("2011-04-29");
  // A "kid" that is not found gives a null pointer, so this must stop the test before rsa is used.
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(rsa->Type(), KeyType::kRsa);
  EXPECT_EQ(rsa->Algorithm(), "RS256");
  // Follows from the length of "n": 342 base64url characters hold 256 bytes, and 256 * 8 = 2048.
  EXPECT_EQ(rsa->Bits(), 2048);
  // Written back, each key keeps exactly its members.
  EXPECT_EQ(
      *ec.PublicJson(),
      R"({"crv":"P-256","kid":"1","kty":"EC","use":"enc","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4","y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM"})");

  // A.2: the EC private key (its d matches its x and y).
  auto priv = ParseJwk(
      R"({"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4","y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","d":"870MB6gfuTJ4HtUnUvYMyJpr5eUZNP4Bk43bVdj3eAE","use":"enc","kid":"1"})");
  ASSERT_TRUE(priv) << priv.error().Message();
  EXPECT_TRUE(priv->HasPrivate());
  // The same key parsed with and without "d" must give the same public text, so only the private
  // member is dropped while "use" and "kid" survive.
  EXPECT_EQ(*priv->PublicJson(), *ec.PublicJson());

  // A.3: symmetric keys.
  auto sym = ParseJwkSet(
      R"({"keys":[{"kty":"oct","alg":"A128KW","k":"GawgguFyGrWKav7AX4VKUg"},{"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow","kid":"HMAC key used in JWS spec Appendix A.1 example"}]})");
  ASSERT_TRUE(sym) << sym.error().Message();
  // For a symmetric key the size is that of the decoded "k": 22 characters are 16 bytes or 128
  // bits, and the 86 characters of the next key are 64 bytes or 512 bits.
  EXPECT_EQ(sym->Keys()[0].Bits(), 128);
  EXPECT_EQ(sym->Keys()[1].Bits(), 512);
  // The only key material of an "oct" key is its secret, so PublicJson must fail instead of
  // writing a key without "k".
  auto no_public = sym->Keys()[0].PublicJson();
  ASSERT_FALSE(no_public);
  EXPECT_EQ(StatusOf(no_public.error()), JoseStatus::kJwkNotPublicKey);
}

TEST(Rfc7516, ContentEncryptionExamples) {
  // A.1: A256GCM. The CEK and IV are the example's random bytes.
  SecureBytes cek1 =
      Sb(Bytes({177, 161, 244, 128, 84,  143, 225, 115, 63, 180, 3,   255, 107, 154, 212, 246,
                138, 7,   110, 91,  112, 46,  34,  105, 47, 130, 203, 46,  122, 234, 64,  252}));
  // GCM takes a 12-byte IV. SealContent gets it from the caller, which makes the output repeatable
  // and a fixed vector possible.
  std::string iv1 = Bytes({227, 197, 117, 252, 2, 219, 233, 68, 180, 225, 77, 219});
  // The additional data is the protected header in its encoded form, as compact JWE requires.
  // Passing the decoded JSON would give another tag.
  std::string aad1 = "eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ";
  std::string pt1 = "The true sign of intelligence is not knowledge but imagination.";
  auto sealed = jwa::SealContent(ContentEncryption::kA256Gcm, cek1, iv1, aad1, pt1);
  ASSERT_TRUE(sealed);
  // GCM adds no padding, so the 63 bytes of plaintext give 63 bytes of ciphertext.
  EXPECT_EQ(sealed->ciphertext,
            Bytes({229, 236, 166, 241, 53,  191, 115, 196, 174, 43,  73,  109, 39,  122, 233, 96,
                   140, 206, 120, 52,  51,  237, 48,  11,  190, 219, 186, 80,  111, 104, 50,  142,
                   47,  167, 59,  61,  181, 127, 196, 21,  40,  82,  242, 32,  123, 143, 168, 226,
                   73,  216, 176, 144, 138, 247, 106, 60,  16,  205, 160, 109, 64,  63,  192}));
  EXPECT_EQ(sealed->tag,
            Bytes({92, 80, 104, 49, 133, 25, 161, 215, 173, 101, 219, 211, 136, 91, 210, 145}));
  // Opening needs the same key, IV and additional data as sealing, since the tag covers them all.
  auto opened = jwa::OpenContent(ContentEncryption::kA256Gcm, cek1, iv1, aad1, sealed->ciphertext,
                                 sealed->tag);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsStringView(*opened), pt1);

  // A.2: A128CBC-HS256.
  SecureBytes cek2 =
      Sb(Bytes({4,   211, 31,  197, 84,  157, 252, 254, 11,  100, 157, 250, 63,  170, 106, 206,
                107, 124, 212, 45,  111, 107, 9,   219, 200, 177, 0,   240, 143, 156, 44,  207}));
  // CBC needs an IV of one AES block, 16 bytes, where GCM took 12.
  std::string iv2 = Bytes({3, 22, 60, 12, 43, 67, 104, 105, 108, 108, 105, 99, 111, 116, 104, 101});
  std::string aad2 = "eyJhbGciOiJSU0ExXzUiLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0";
  auto sealed2 =
      jwa::SealContent(ContentEncryption::kA128CbcHs256, cek2, iv2, aad2, "Live long and prosper.");
  ASSERT_TRUE(sealed2);
  // The 32-byte key is two 16-byte halves, the first for the HMAC and the second for AES. The 22
  // bytes of plaintext are padded with 10 more to two blocks, so the ciphertext is 32 bytes.
  EXPECT_EQ(sealed2->ciphertext,
            Bytes({40,  57,  83,  181, 119, 33, 133, 148, 198, 185, 243, 24,  152, 230, 6,  75,
                   129, 223, 127, 19,  210, 82, 183, 230, 168, 33,  215, 104, 143, 112, 56, 102}));
  // The tag is the first 16 bytes of the 32-byte HMAC-SHA-256 output.
  EXPECT_EQ(sealed2->tag,
            Bytes({246, 17, 244, 190, 4, 95, 98, 3, 231, 0, 115, 157, 242, 203, 100, 191}));
}

TEST(Rfc7516, AesKeyWrapExampleDecryptsWhole) {
  // A.3: A128KW + A128CBC-HS256, taken apart by hand (A128KW with a shared
  // key is not a key management algorithm offered here, its parts are).
  SecureBytes kek = Sb(B("GawgguFyGrWKav7AX4VKUg"));
  std::string protected_b64 = "eyJhbGciOiJBMTI4S1ciLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0";
  // Key wrap adds 8 bytes of integrity check, so the 54 characters decode to 40 bytes and unwrap
  // to a 32-byte content key, the size A128CBC-HS256 needs.
  auto cek = jwa::AesKeyUnwrap(kek, B("6KZ570iS1QDRfGkWinvBZ8qAfabUA1sm4dectwwRYAvPY4RdzL1rVS"));
  ASSERT_TRUE(cek) << cek.error().Message();
  auto plain = jwa::OpenContent(ContentEncryption::kA128CbcHs256, *cek, B("AxY8DCtDaGlsbGljb3RoZQ"),
                                protected_b64, B("KDlTtXchhZTGufMYmOYGS4HffxPSUrfmqCHXaI9wOGY"),
                                B("U0m_YmjN04DJvceFICbCVQ"));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(AsStringView(*plain), "Live long and prosper.");
  auto rewrapped = jwa::AesKeyWrap(kek, *cek);
  ASSERT_TRUE(rewrapped);
  // AES key wrap uses no random input, so wrapping the same key again must give the same bytes.
  EXPECT_EQ(*rewrapped, B("6KZ570iS1QDRfGkWinvBZ8qAfabUA1sm4dectwwRYAvPY4RdzL1rVS"));
  // A damaged tag fails.
  auto bad = jwa::OpenContent(ContentEncryption::kA128CbcHs256, *cek, B("AxY8DCtDaGlsbGljb3RoZQ"),
                              protected_b64, B("KDlTtXchhZTGufMYmOYGS4HffxPSUrfmqCHXaI9wOGY"),
                              B("U0m_YmjN04DJvceFICbCVA"));
  // The tag's last character went from Q to A. Of that character only the top two bits count, and
  // they change from 01 to 00, so the text still decodes to 16 bytes but differs from the real tag
  // in one bit.
  ASSERT_FALSE(bad);
  EXPECT_EQ(StatusOf(bad.error()), JoseStatus::kJweDecryptionFailed);
}

TEST(Rfc7516, OaepSha1AndPkcs1ExamplesAreRefused) {
  // The headers of A.1 (RSA-OAEP) and A.2 (RSA1_5): refused before any key
  // is touched, whatever the rest of the message.
  auto key = GenerateEc(Curve::kP256);
  ASSERT_TRUE(key);
  // Both key managements are listed so that the refusal means "not implemented" and cannot be the
  // caller's list at work, which would be kJweAlgNotAllowed.
  JweDecryptOptions all{{KeyManagement::kRsaOaep256, KeyManagement::kEcdhEs}, {}};
  for (const char* header : {"eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ",
                             "eyJhbGciOiJSU0ExXzUiLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0"}) {
    // Five dot-separated parts make a well-shaped compact JWE, so the message gets past the format
    // check and the header decides.
    std::string msg = std::string(header) + ".AAAA.AAAAAAAAAAAAAAAA.AAAA.AAAAAAAAAAAAAAAAAAAAAA";
    auto r = DecryptJwe(msg, *key, all);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJweAlgUnsupported) << r.error().Message();
  }
}

TEST(Rfc7518, AesCbcHmacSha512Example) {
  // B.3: AEAD_AES_256_CBC_HMAC_SHA_512.
  std::string k;
  // The key is the bytes 0 to 63. The first 32 are the HMAC key and the last 32 the AES-256 key.
  for (int i = 0; i < 64; ++i) k.push_back(static_cast<char>(i));
  std::string pt =
      "A cipher system must not be required to be secret, and it must be able to fall into the "
      "hands of the "
      "enemy without inconvenience";
  std::string iv = Bytes({0x1a, 0xf3, 0x8c, 0x2d, 0xc2, 0xb9, 0x6f, 0xfd, 0xd8, 0x66, 0x94, 0x09,
                          0x23, 0x41, 0xbc, 0x04});
  std::string aad = "The second principle of Auguste Kerckhoffs";
  auto sealed = jwa::SealContent(ContentEncryption::kA256CbcHs512, Sb(k), iv, aad, pt);
  ASSERT_TRUE(sealed);
  // The plaintext is 128 bytes, an exact number of blocks. The padding is still added, as a full
  // block of 16, giving 144.
  EXPECT_EQ(sealed->ciphertext.size(), 144u);
  EXPECT_EQ(sealed->ciphertext.substr(0, 16),
            Bytes({0x4a, 0xff, 0xaa, 0xad, 0xb7, 0x8c, 0x31, 0xc5, 0xda, 0x4b, 0x1b, 0x59, 0x0d,
                   0x10, 0xff, 0xbd}));
  // This last block holds nothing but encrypted padding. Chaining makes it depend on the blocks
  // before it, so checking the two ends and the tag covers the middle.
  EXPECT_EQ(sealed->ciphertext.substr(128),
            Bytes({0xbe, 0x26, 0x38, 0xd0, 0x9d, 0xd7, 0xa4, 0x93, 0x09, 0x30, 0x80, 0x6d, 0x07,
                   0x03, 0xb1, 0xf6}));
  // Half of the 64-byte HMAC-SHA-512 output is kept, so this tag is 32 bytes.
  EXPECT_EQ(sealed->tag, Bytes({0x4d, 0xd3, 0xb4, 0xc0, 0x88, 0xa7, 0xf4, 0x5c, 0x21, 0x68, 0x39,
                                0x64, 0x5b, 0x20, 0x12, 0xbf, 0x2e, 0x62, 0x69, 0xa8, 0xc5, 0x6a,
                                0x81, 0x6d, 0xbc, 0x1b, 0x26, 0x77, 0x61, 0x95, 0x5b, 0xc5}));
  auto opened = jwa::OpenContent(ContentEncryption::kA256CbcHs512, Sb(k), iv, aad,
                                 sealed->ciphertext, sealed->tag);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsStringView(*opened), pt);
}

TEST(Rfc7518, EcdhEsKeyAgreementExample) {
  // Appendix C: Bob's static key, Alice's ephemeral key, "A128GCM",
  // PartyUInfo "Alice", PartyVInfo "Bob".
  auto bob = ParseJwk(
      R"({"kty":"EC","crv":"P-256","x":"weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ","y":"e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck","d":"VEmDZpDXXK8p8N0Cndsxs924q6nS1RXFASRl6BfUqdw"})");
  auto alice = ParseJwk(
      R"({"kty":"EC","crv":"P-256","x":"gI0GAILBdu7T53akrFmMyGcsF3n5dO7MmwNBHKW5SV0","y":"SLW_xSffzlPWrHEVI30DHM_4egVwt3NQqeUD7nMFpps","d":"0_NxaRPUMQoAJt50Gz8YiTr8gRTwyEaCumd-MToTmIo"})");
  ASSERT_TRUE(bob) << bob.error().Message();
  ASSERT_TRUE(alice) << alice.error().Message();
  // The receiver's side of the agreement: Bob's private half with Alice's public half. PublicKey()
  // strips her "d", which shows that it is not needed. The raw pointers are used only within this
  // call, and a temporary key lives until the full expression ends.
  auto z = jwa::EcdhSharedSecret(internal::JwkAccess::Data(*bob)->pkey.get(),
                                 internal::JwkAccess::Data(alice->PublicKey())->pkey.get());
  ASSERT_TRUE(z);
  // 16 is the length in bytes of an A128GCM key. One round of SHA-256 gives 32 bytes, so the
  // result is the first half of a single round.
  SecureBytes derived = jwa::ConcatKdf(*z, 16, "A128GCM", "Alice", "Bob");
  // Compared as unpadded base64url, the form the RFC prints: 16 bytes make 22 characters.
  EXPECT_EQ(base64::Encode(AsStringView(derived), base64::kRawUrl), "VqqN6vgjbSBcIijNcacQGg");
}

}  // namespace
}  // namespace brenvix::jose
