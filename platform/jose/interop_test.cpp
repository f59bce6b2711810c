// Every algorithm both ways against implementations that are not ours:
// Python joserfc/cryptography and npm jose. Their tokens and JWEs verify and
// decrypt here; ours verify and decrypt there.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/jose/jwe.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"
#include "platform/jose/oracle.h"
#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

using nlohmann::json;
using testing::Oracle;
using testing::RunOracle;

// Order matters: the signature test sends one operation for each entry and reads answer i as
// belonging to entry i.
constexpr const char* kSignatureAlgorithms[] = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                "PS512", "ES256", "ES384", "ES512", "EdDSA"};
constexpr const char* kContent[] = {"A128GCM",       "A192GCM",       "A256GCM",
                                    "A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512"};
// Indexed by a running counter modulo three, as kContent is modulo six, so a length change here
// must be matched in JweCases.
constexpr const char* kForms[] = {"compact", "flattened", "general"};
// The position of a curve here is also the position of its generated key among the answers in
// EncryptionBothWays.
constexpr Curve kCurves[] = {Curve::kP256, Curve::kP384, Curve::kP521};

// One encryption to try. The curve also picks the recipient key, through CurveKey, on both sides.
struct JweCase {
  std::string alg;
  std::string enc;
  std::string form;
  Curve curve;  // kNone for RSA
};

// Every key management algorithm on every curve, the content algorithms and
// serializations spread over them so that each appears several times.
std::vector<JweCase> JweCases() {
  std::vector<JweCase> cases;
  // One counter runs through the first two loops. RSA takes 0 to 5, which gives each content
  // algorithm once and each form twice; the ECDH cases go on from 6 to 17.
  int i = 0;
  for (const char* enc : kContent)
    cases.push_back({"RSA-OAEP-256", enc, kForms[i++ % 3], Curve::kNone});
  for (const char* alg : {"ECDH-ES", "ECDH-ES+A128KW", "ECDH-ES+A192KW", "ECDH-ES+A256KW"}) {
    // Both indexes read i before the increment after the comma. With three curves to three forms,
    // the form follows the curve: P-256 gets i = 6, 9, 12, 15, so it is compact each time, with
    // A128GCM and A128CBC-HS256 in turn.
    for (Curve c : kCurves) cases.push_back({alg, kContent[i % 6], kForms[i % 3], c}), ++i;
  }
  // The loop above reaches ECDH-ES+A256KW at i = 15 to 17 and so pairs it with the CBC content
  // algorithms only. These three add GCM, for 21 cases in all.
  for (Curve c : kCurves) cases.push_back({"ECDH-ES+A256KW", "A256GCM", "flattened", c});
  return cases;
}

// The name under which both key maps file a recipient key; every RSA case shares the single entry
// "RSA".
std::string CurveKey(Curve c) { return c == Curve::kNone ? "RSA" : std::string(Name(c)); }

// Runs a batch of operations in one oracle call and returns the answers in the order of the
// operations. A failure is recorded without ending the test and may yield an empty or short array,
// so callers assert the size before they index.
json Results(Oracle o, const json& ops) {
  auto answer = RunOracle(o, json({{"ops", ops}}).dump());
  if (!answer) {
    ADD_FAILURE() << answer.error().Message();
    return json::array();
  }
  // With exceptions turned off, malformed output gives a discarded value, which is no object and
  // so falls to the empty array below.
  json parsed = json::parse(*answer, nullptr, false);
  EXPECT_TRUE(parsed.is_object() && parsed["results"].size() == ops.size()) << *answer;
  return parsed.is_object() ? parsed["results"] : json::array();
}

// Each test runs once for each oracle; the parameter says which one answers.
class InteropTest : public ::testing::TestWithParam<Oracle> {};

TEST_P(InteropTest, SignaturesBothWays) {
  const Oracle oracle = GetParam();
  // Theirs: one token per algorithm, verified here through a key set.
  json ops = json::array();
  for (const char* alg : kSignatureAlgorithms) {
    ops.push_back({{"op", "sign"},
                   {"alg", alg},
                   {"kid", std::string("k-") + alg},
                   {"payload", R"({"sub":"w"})"}});
  }
  json theirs = Results(oracle, ops);
  ASSERT_EQ(theirs.size(), std::size(kSignatureAlgorithms));
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    const std::string alg = kSignatureAlgorithms[i];
    SCOPED_TRACE(alg);
    auto key = ParseJwk(theirs[i]["public"].dump());
    ASSERT_TRUE(key) << key.error().Message();
    // The set holds the key under the token's kid, and a decoy.
    JwkSet set({GenerateEd25519()->PublicKey().WithKeyId("decoy"), key->WithKeyId("k-" + alg)});
    // The token's kid is "k-" and the algorithm, so the lookup has to pass over the decoy, which
    // stands first in the set.
    const std::string token = theirs[i]["token"];
    auto ok = VerifyJwsWithKeySet(token, set);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->payload, R"({"sub":"w"})");
    // With the key's own "alg" member naming another algorithm, refused.
    auto other = key->WithKeyId("k-" + alg).WithAlgorithm(alg == "ES256" ? "ES384" : "ES256");
    // The kid still matches and only the algorithm differs: ES384 on the key for an ES256 token,
    // ES256 for all others. The status checked below therefore shows a mismatch and not a key that
    // was not found.
    auto refused = VerifyJwsWithKeySet(token, JwkSet({other}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(StatusOf(refused.error()), JoseStatus::kJwksKidAlgMismatch);
  }

  // Ours: EdDSA, verified there with our public key.
  auto ed = GenerateEd25519();
  ASSERT_TRUE(ed);
  auto token = SignEdDSA(R"({"alg":"EdDSA","typ":"JWT"})", R"({"iss":"brenvix","sub":"x"})", *ed);
  ASSERT_TRUE(token);
  auto tampered = *token;
  // Swapping to 'y' when the character is already 'x' guarantees a change. Header and payload take
  // 36 characters each and the signature 86, 160 with the dots, so index 80 falls inside the
  // signature.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'x' ? 'y' : 'x';
  json pub = json::parse(*ed->PublicJson());
  json verify = Results(
      oracle,
      json::array({{{"op", "verify"}, {"alg", "EdDSA"}, {"jwk", pub}, {"token", *token}},
                   {{"op", "verify"}, {"alg", "EdDSA"}, {"jwk", pub}, {"token", tampered}}}));
  ASSERT_EQ(verify.size(), 2u);
  EXPECT_TRUE(verify[0]["ok"].get<bool>()) << verify[0].dump();
  EXPECT_EQ(verify[0]["payload"], R"({"iss":"brenvix","sub":"x"})");
  // The oracle has to answer that the token is bad; a failed run would already have stopped at the
  // size check.
  EXPECT_FALSE(verify[1]["ok"].get<bool>());
}

TEST_P(InteropTest, EncryptionBothWays) {
  const Oracle oracle = GetParam();
  const std::vector<JweCase> cases = JweCases();

  // Our recipient keys, and theirs (private halves come back for their own
  // decryption only).
  std::map<std::string, Jwk> ours;
  ours["RSA"] = *GenerateRsa(2048);
  for (Curve c : kCurves) ours[CurveKey(c)] = *GenerateEc(c);
  json ops = json::array();
  // The order of this batch fixes the indexes used below: answer 0 is the RSA key, 1 to 3 are the
  // EC keys in kCurves order, and case i is answer 4 + i.
  ops.push_back({{"op", "keygen"}, {"kty", "RSA"}});
  for (Curve c : kCurves) ops.push_back({{"op", "keygen"}, {"kty", "EC"}, {"crv", Name(c)}});
  // The oracle gets only the public half of our key. The plaintext spells out the case, so an
  // answer matched to the wrong case would fail the comparison.
  for (const JweCase& c : cases) {
    ops.push_back({{"op", "encrypt"},
                   {"alg", c.alg},
                   {"enc", c.enc},
                   {"serialization", c.form},
                   {"jwk", json::parse(*ours[CurveKey(c.curve)].PublicJson())},
                   {"plaintext", "from them: " + c.alg + " " + c.enc + " " + c.form}});
  }
  json results = Results(oracle, ops);
  ASSERT_EQ(results.size(), ops.size());
  std::map<std::string, json> their_private;
  their_private["RSA"] = results[0]["private"];
  for (std::size_t i = 0; i < 3; ++i)
    their_private[CurveKey(kCurves[i])] = results[1 + i]["private"];

  // Lists every key management algorithm that JweCases uses, so one set of options serves all
  // cases.
  JweDecryptOptions all{
      {KeyManagement::kRsaOaep256, KeyManagement::kEcdhEs, KeyManagement::kEcdhEsA128Kw,
       KeyManagement::kEcdhEsA192Kw, KeyManagement::kEcdhEsA256Kw},
      {}};
  json back = json::array();
  std::vector<std::string> expected_back;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const JweCase& c = cases[i];
    SCOPED_TRACE(c.alg + " " + c.enc + " " + c.form + " " + CurveKey(c.curve));
    // Theirs, decrypted here.
    const std::string jwe = results[4 + i]["jwe"];
    auto plain = DecryptJwe(jwe, ours[CurveKey(c.curve)], all);
    ASSERT_TRUE(plain) << plain.error().Message() << "\n" << jwe;
    EXPECT_EQ(AsStringView(*plain), "from them: " + c.alg + " " + c.enc + " " + c.form);
    // Only the algorithm named in the options is accepted.
    JweDecryptOptions other{
        {c.alg == "RSA-OAEP-256" ? KeyManagement::kEcdhEs : KeyManagement::kRsaOaep256}, {}};
    // Same key and same token as the decryption that just succeeded, so the options alone can
    // cause the refusal. RSA cases allow only ECDH-ES and all ECDH cases only RSA-OAEP-256, which
    // is never the algorithm of the case.
    auto refused = DecryptJwe(jwe, ours[CurveKey(c.curve)], other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(StatusOf(refused.error()), JoseStatus::kJweAlgNotAllowed);

    // Ours, for their key, to be decrypted there.
    auto their_key = ParseJwk(their_private[CurveKey(c.curve)].dump());
    ASSERT_TRUE(their_key) << their_key.error().Message();
    // Encrypts to the public half alone. The form of the case plays no part in this direction;
    // only algorithm, content algorithm and curve vary.
    auto mine = EncryptJwe("from us: " + c.alg + " " + c.enc, their_key->PublicKey(),
                           *ParseKeyManagement(c.alg), *ParseContentEncryption(c.enc));
    ASSERT_TRUE(mine) << mine.error().Message();
    // Collected here and sent as one batch after the loop; expected_back grows in step, so both
    // share an index.
    back.push_back({{"op", "decrypt"},
                    {"alg", c.alg},
                    {"enc", c.enc},
                    {"jwk", their_private[CurveKey(c.curve)]},
                    {"jwe", *mine}});
    expected_back.push_back("from us: " + c.alg + " " + c.enc);
  }
  json decrypted = Results(oracle, back);
  ASSERT_EQ(decrypted.size(), expected_back.size());
  for (std::size_t i = 0; i < decrypted.size(); ++i) {
    SCOPED_TRACE(expected_back[i]);
    // Fatal, so that a refused decryption reports the oracle's whole answer instead of going on to
    // a missing plaintext.
    ASSERT_TRUE(decrypted[i]["ok"].get<bool>()) << decrypted[i].dump();
    EXPECT_EQ(decrypted[i]["plaintext"], expected_back[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Oracles, InteropTest, ::testing::Values(Oracle::kPython, Oracle::kNode),
                         [](const auto& info) {
                           // Becomes the last part of the test name, as in
                           // Oracles/InteropTest.EncryptionBothWays/Python.
                           return info.param == Oracle::kPython ? "Python" : "Node";
                         });

}  // namespace
}  // namespace brenvix::jose
