/*
 * Exercises JWE encryption and decryption through the public functions, using freshly generated
 * keys. Most tests encrypt a message, take its flattened JSON apart, change or rearrange members,
 * and check that decryption gives the plaintext or a particular status. The RSA and EC keys behind
 * Rsa() and Ec() are shared by the tests and not modified; a test that needs a key id or only the
 * public half derives another key from them.
 */
#include "platform/jose/jwe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/core/base64.h"
#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

using nlohmann::json;

std::string B64(std::string_view s) { return base64::Encode(s, base64::kRawUrl); }

// Key management must be listed in full because an empty list accepts none; the empty second list
// accepts every content encryption.
const JweDecryptOptions kAll{
    {KeyManagement::kRsaOaep256, KeyManagement::kEcdhEs, KeyManagement::kEcdhEsA128Kw,
     KeyManagement::kEcdhEsA192Kw, KeyManagement::kEcdhEsA256Kw},
    {}};

// One RSA and one P-256 key for the whole binary: RSA generation is slow.
const Jwk& Rsa() {
  // Generated on the first call and kept until the program ends, so the returned reference stays
  // valid in every test.
  static const Jwk k = *GenerateRsa(2048);
  return k;
}
const Jwk& Ec() {
  static const Jwk k = *GenerateEc(Curve::kP256);
  return k;
}

// Joins the flattened members into the compact form. Direct ECDH-ES has no encrypted key, and the
// default "" then leaves two adjacent dots. This works because EncryptJwe puts its whole header
// under "protected", the only header the compact form can carry.
std::string Compact(const std::string& flattened) {
  json o = json::parse(flattened);
  return o["protected"].get<std::string>() + "." + o.value("encrypted_key", "") + "." +
         o["iv"].get<std::string>() + "." + o["ciphertext"].get<std::string>() + "." +
         o["tag"].get<std::string>();
}

// Five key algorithms with six content encryptions give 30 messages, each decrypted in two forms.
// The trace names the failing pair.
TEST(Jwe, RoundTripsEveryAlgorithmAndSerialization) {
  for (KeyManagement alg :
       {KeyManagement::kRsaOaep256, KeyManagement::kEcdhEs, KeyManagement::kEcdhEsA128Kw,
        KeyManagement::kEcdhEsA192Kw, KeyManagement::kEcdhEsA256Kw}) {
    for (ContentEncryption enc :
         {ContentEncryption::kA128Gcm, ContentEncryption::kA192Gcm, ContentEncryption::kA256Gcm,
          ContentEncryption::kA128CbcHs256, ContentEncryption::kA192CbcHs384,
          ContentEncryption::kA256CbcHs512}) {
      SCOPED_TRACE(std::string(Name(alg)) + " " + std::string(Name(enc)));
      const Jwk& key = alg == KeyManagement::kRsaOaep256 ? Rsa() : Ec();
      auto msg = EncryptJwe("plain text", key.PublicKey(), alg, enc);
      ASSERT_TRUE(msg) << msg.error().Message();
      json o = json::parse(*msg);
      json header =
          json::parse(*base64::Decode(o["protected"].get<std::string>(), base64::kRawUrl));
      EXPECT_EQ(header["alg"], Name(alg));
      EXPECT_EQ(header["enc"], Name(enc));
      EXPECT_EQ(header.contains("epk"), alg != KeyManagement::kRsaOaep256);
      // Direct agreement is the one algorithm without this member, since the derived key encrypts
      // the content itself.
      EXPECT_EQ(o.contains("encrypted_key"), alg != KeyManagement::kEcdhEs);
      for (const std::string& form : {*msg, Compact(*msg)}) {
        auto plain = DecryptJwe(form, key, kAll);
        ASSERT_TRUE(plain) << plain.error().Message();
        EXPECT_EQ(AsStringView(*plain), "plain text");
      }
    }
  }
}

// Encrypts to a copy of the key that carries an id, so the header gets a "kid" that the shared key
// lacks.
TEST(Jwe, EmptyPlaintextAndKidInHeader) {
  auto msg = EncryptJwe("", Ec().PublicKey().WithKeyId("vault-1"), KeyManagement::kEcdhEsA256Kw);
  ASSERT_TRUE(msg);
  json header = json::parse(
      *base64::Decode(json::parse(*msg)["protected"].get<std::string>(), base64::kRawUrl));
  EXPECT_EQ(header["kid"], "vault-1");
  EXPECT_EQ(header["epk"].size(), 4u) << header.dump();  // kty, crv, x, y only
  // Ec() has no id to compare, so the "kid" in the header does not stop it.
  auto plain = DecryptJwe(*msg, Ec(), kAll);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
  // A key with another kid is not this message's recipient.
  auto other = DecryptJwe(*msg, Ec().WithKeyId("vault-2"), kAll);
  ASSERT_FALSE(other);
  EXPECT_EQ(StatusOf(other.error()), JoseStatus::kJweDecryptionFailed);
}

// The first entry must fail without ending the search. Its "AAAA" decodes to three bytes, which no
// RSA key unwraps, so the failure surfaces as a decryption error and the second entry is tried.
TEST(Jwe, GeneralSerializationTriesEachRecipient) {
  auto msg = EncryptJwe("for several", Rsa().PublicKey(), KeyManagement::kRsaOaep256);
  ASSERT_TRUE(msg);
  json o = json::parse(*msg);
  // A recipient that is not us first, then ours; the shared header moves to
  // "unprotected" members as other writers do.
  json general = {{"protected", o["protected"]},
                  {"iv", o["iv"]},
                  {"ciphertext", o["ciphertext"]},
                  {"tag", o["tag"]},
                  {"recipients",
                   json::array({{{"header", {{"kid", "someone-else"}}}, {"encrypted_key", "AAAA"}},
                                {{"encrypted_key", o["encrypted_key"]}}})}};
  auto plain = DecryptJwe(general.dump(), Rsa(), kAll);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(AsStringView(*plain), "for several");
}

// Every part of a message damaged in turn fails, and never with success.
TEST(Jwe, DamagedMessagesFailCleanly) {
  // One algorithm for each way of getting the content key: RSA unwrap, direct derivation, and AES
  // unwrap after derivation.
  for (KeyManagement alg :
       {KeyManagement::kRsaOaep256, KeyManagement::kEcdhEs, KeyManagement::kEcdhEsA128Kw}) {
    SCOPED_TRACE(Name(alg));
    const Jwk& key = alg == KeyManagement::kRsaOaep256 ? Rsa() : Ec();
    auto msg = EncryptJwe("secret", key.PublicKey(), alg, ContentEncryption::kA128CbcHs256);
    ASSERT_TRUE(msg);
    const json o = json::parse(*msg);
    for (const char* member : {"protected", "encrypted_key", "iv", "ciphertext", "tag"}) {
      // Skips "encrypted_key" for direct ECDH-ES, which has none to damage.
      if (!o.contains(member)) continue;
      const std::string value = o[member];
      // In turn: emptied, first symbol lost, one symbol too many, and a first symbol outside the
      // base64url alphabet.
      std::vector<std::string> variants = {"", value.substr(1), value + "A", "*" + value.substr(1)};
      // One flipped symbol in the middle.
      std::string flipped = value;
      // The last symbol could hide a change: a 16-byte tag takes 22 symbols, and the last one
      // holds only 2 bits of data. In the middle all 6 bits count. The replacement differs from
      // the old symbol in either case.
      flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
      variants.push_back(flipped);
      for (const std::string& v : variants) {
        // Starts from the intact message again, so that exactly one member is damaged at a time.
        json damaged = o;
        damaged[member] = v;
        auto r = DecryptJwe(damaged.dump(), key, kAll);
        EXPECT_FALSE(r) << member << " = " << v;
      }
      json without = o;
      without.erase(member);
      EXPECT_FALSE(DecryptJwe(without.dump(), key, kAll)) << "without " << member;
    }
    // An added AAD that the tag does not cover.
    json with_aad = o;
    // The value is well formed and parses, but it lengthens the AAD to the header, a dot and this
    // text, so only the tag check can refuse it.
    with_aad["aad"] = B64("extra");
    auto r = DecryptJwe(with_aad.dump(), key, kAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJweDecryptionFailed);
  }
  // Input that fails while being parsed. "[]" and "null" do not start with a brace and so are read
  // as compact text with too few parts; "...." has the right five parts, but its empty header is
  // not JSON.
  for (const char* text : {"", "   ", "{", "[]", "null", "a.b", "a.b.c.d.e.f", "....",
                           "{\"recipients\":[]}", "{\"recipients\":[1]}"}) {
    EXPECT_FALSE(DecryptJwe(text, Rsa(), kAll)) << text;
  }
}

TEST(Jwe, WrongKeysAndRefusedHeaders) {
  auto rsa_msg = *EncryptJwe("x", Rsa().PublicKey(), KeyManagement::kRsaOaep256);
  auto ec_msg = *EncryptJwe("x", Ec().PublicKey(), KeyManagement::kEcdhEsA256Kw);
  auto other_rsa = *GenerateRsa(2048);
  auto other_ec = *GenerateEc(Curve::kP256);
  auto p384 = *GenerateEc(Curve::kP384);
  const json header = json::parse(
      *base64::Decode(json::parse(ec_msg)["protected"].get<std::string>(), base64::kRawUrl));

  // Puts another protected header into the EC message without sealing it again. The tag no longer
  // fits, so a case gets its specific status only because the header checks run before the content
  // is opened.
  auto with_header = [&](json h) {
    json o = json::parse(ec_msg);
    o["protected"] = B64(h.dump());
    return o.dump();
  };
  // Repeating x as y gives coordinates that do not form a point on P-256.
  json off_curve = header;
  off_curve["epk"]["y"] = header["epk"]["x"];
  json zip = header;
  zip["zip"] = "DEF";
  json crit = header;
  crit["crit"] = json::array({"exp"});
  // The extension named by "crit" is present too, so the refusal is not due to a missing member.
  crit["exp"] = 1;
  json no_epk = header;
  no_epk.erase("epk");
  json unknown_enc = header;
  unknown_enc["enc"] = "A128CTR";
  // Here "enc" also stands in the unprotected header with the same value as in the protected one;
  // the repetition alone must be refused.
  json duplicate = json::parse(ec_msg);
  duplicate["unprotected"] = {{"enc", "A256GCM"}};

  struct Case {
    const char* name;
    std::string msg;
    // Null selects the public half of the RSA key, for the case that has no private key.
    const Jwk* key;
    JoseStatus status;
  };
  // The statuses also pin the order of checks: a missing private half is reported before a
  // mismatch of type, and a foreign curve before any key agreement.
  const Case cases[] = {
      {"another RSA key", rsa_msg, &other_rsa, JoseStatus::kJweDecryptionFailed},
      {"another EC key", ec_msg, &other_ec, JoseStatus::kJweDecryptionFailed},
      {"EC key of another curve", ec_msg, &p384, JoseStatus::kJweBadEphemeralKey},
      {"RSA message, EC key", rsa_msg, &Ec(), JoseStatus::kKeyAlgMismatch},
      {"public key only", rsa_msg, nullptr, JoseStatus::kKeyNotPrivate},
      {"epk off the curve", with_header(off_curve), &Ec(), JoseStatus::kJweBadEphemeralKey},
      {"epk missing", with_header(no_epk), &Ec(), JoseStatus::kJweBadEphemeralKey},
      {"zip", with_header(zip), &Ec(), JoseStatus::kJweZipUnsupported},
      {"crit", with_header(crit), &Ec(), JoseStatus::kJweCritUnsupported},
      {"unknown enc", with_header(unknown_enc), &Ec(), JoseStatus::kJweEncUnsupported},
      {"member twice", duplicate.dump(), &Ec(), JoseStatus::kJweBadHeader},
  };
  const Jwk rsa_public = Rsa().PublicKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecryptJwe(c.msg, c.key ? *c.key : rsa_public, kAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), c.status) << r.error().Message();
  }
  // Options narrow what is accepted.
  auto r = DecryptJwe(ec_msg, Ec(), JweDecryptOptions{{KeyManagement::kEcdhEs}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJweAlgNotAllowed);
  // Now the key algorithm passes, and the default A256GCM content falls outside the list.
  r = DecryptJwe(ec_msg, Ec(),
                 JweDecryptOptions{{KeyManagement::kEcdhEsA256Kw}, {ContentEncryption::kA128Gcm}});
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJweEncUnsupported);
  // Default options accept no key management at all, so a caller has to name what it wants.
  r = DecryptJwe(ec_msg, Ec(), JweDecryptOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), JoseStatus::kJweAlgNotAllowed);
}

// EC and RSA keys are swapped, then an Ed25519 and a symmetric key are offered; the mismatch must
// show before anything is encrypted.
TEST(Jwe, EncryptRefusesKeysThatDoNotSuit) {
  auto ed = *GenerateEd25519();
  auto oct = *ParseJwk(R"({"kty":"oct","k":"GawgguFyGrWKav7AX4VKUg"})");
  struct Case {
    const Jwk* key;
    KeyManagement alg;
  };
  const Jwk rsa_public = Rsa().PublicKey();
  const Jwk ec_public = Ec().PublicKey();
  for (const Case& c :
       {Case{&ec_public, KeyManagement::kRsaOaep256},
        Case{&rsa_public, KeyManagement::kEcdhEsA256Kw}, Case{&ed, KeyManagement::kEcdhEs},
        Case{&oct, KeyManagement::kRsaOaep256}}) {
    auto r = EncryptJwe("x", *c.key, c.alg);
    ASSERT_FALSE(r);
    EXPECT_EQ(StatusOf(r.error()), JoseStatus::kKeyAlgMismatch);
  }
  // A default-constructed key must be refused as well; only the failure is checked here, not its
  // status.
  EXPECT_FALSE(EncryptJwe("x", Jwk(), KeyManagement::kRsaOaep256));
}

}  // namespace
}  // namespace brenvix::jose
