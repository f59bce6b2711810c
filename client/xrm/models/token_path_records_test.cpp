// The records on the token issuer's own road: the issuer registration, the
// API-key validation record and the JSON Web Key.
#include <gtest/gtest.h>

#include "client/xrm/models/json_web_keys.h"
#include "client/xrm/models/named_objects.h"
#include "client/xrm/models/record_test_util.h"
#include "client/xrm/models/workload_api_keys.h"
#include "client/xrm/models/workload_issuer_registration.h"

namespace xrm {
namespace {

// The public key is a required record, so even an untouched request writes it as {} and not as
// null. The encryption key is optional: it is left out until set, and setting an empty key is
// enough to make it appear.
TEST(BecomeIssuerRequestTest, RequiredKeyAlwaysWrittenAsObject) {
  WorkloadConnectionBecomeIssuerRequest r;
  EXPECT_EQ(Json(r), R"({"public_key":{}})");
  r.SetEncryptionPublicKey(RawJSONWebKey());
  EXPECT_TRUE(r.HasEncryptionPublicKey());
  EXPECT_EQ(Json(r), R"({"encryption_public_key":{},"public_key":{}})");
}

// The three configs and the signature are optional and must be missing here; comparing the whole
// text proves it.
TEST(BecomeIssuerResponseTest, EmptyAnswerWritesTheSevenRequiredKeys) {
  EXPECT_EQ(
      Json(WorkloadConnectionBecomeIssuerResponse()),
      R"({"cedar_policy":"","name":"","team_id":"","token_ttl_in_seconds":0,)"
      R"("workload_connection_id":"","workload_connection_type":"","workload_identity_claim":""})");
}

// One input carries all three configs at once, although its type names only one, so each nested
// record is read in a single pass. Nothing in the read ties the type to the configs that are
// present.
TEST(BecomeIssuerResponseTest, ReadsEveryKindOfConnection) {
  auto r = Read<WorkloadConnectionBecomeIssuerResponse>(
      R"({"team_id":"t1","workload_connection_id":"c1","name":"ci","workload_connection_type":"API_KEY",)"
      R"("api_key_config":{"workload_connection_public_keys":{"keys":[{"kty":"OKP","crv":"Ed25519","x":"AA"}]},)"
      R"("secret_hash_key":"jwe"},"jwt_config":{"jwks_url":"https://idp/jwks","jwks":{"keys":[]}},)"
      R"("aws_iam_config":{"account_id":"123"},"token_ttl_in_seconds":4294967296,)"
      R"("cedar_policy":"permit(principal,action,resource);","workload_identity_claim":"sub",)"
      R"("signature":"sig","extra":true})");
  EXPECT_EQ(r.WorkloadConnectionType, WorkloadConnectionType::kApiKey);
  EXPECT_TRUE(r.WorkloadConnectionType.IsValid());
  // 4294967296 is 2 to the 32nd, one more than 32 unsigned bits can hold, so a narrower field
  // would fail here.
  EXPECT_EQ(r.TokenTtlInSeconds, 4294967296);
  EXPECT_EQ(r.GetCedarPolicy(), "permit(principal,action,resource);");
  // These asserts stop the test before the lines below reach into a missing config or an empty key
  // list.
  ASSERT_TRUE(r.ApiKeyConfig.has_value());
  ASSERT_TRUE(r.ApiKeyConfig->WorkloadConnectionPublicKeys.Keys.has_value());
  ASSERT_EQ(r.ApiKeyConfig->WorkloadConnectionPublicKeys.Keys->size(), 1u);
  EXPECT_EQ(r.ApiKeyConfig->WorkloadConnectionPublicKeys.Keys->at(0).GetCrv(), "Ed25519");
  EXPECT_EQ(r.ApiKeyConfig->SecretHashKey, "jwe");
  EXPECT_EQ(r.GetJwtConfig().GetJwksUrl(), "https://idp/jwks");
  EXPECT_TRUE(r.GetJwtConfig().HasJwks());
  EXPECT_EQ(r.AwsIamConfig->AccountId, "123");
  EXPECT_EQ(r.GetSignature(), "sig");
  // Keys are sorted at each level, not just the outer one: the key read as kty, crv, x is written
  // as crv, kty, x. The undeclared "extra" is gone.
  EXPECT_EQ(
      Json(r),
      R"({"api_key_config":{"secret_hash_key":"jwe","workload_connection_public_keys":{"keys":[)"
      R"({"crv":"Ed25519","kty":"OKP","x":"AA"}]}},"aws_iam_config":{"account_id":"123"},)"
      R"("cedar_policy":"permit(principal,action,resource);","jwt_config":{"jwks":{"keys":[]},)"
      R"("jwks_url":"https://idp/jwks"},"name":"ci","signature":"sig","team_id":"t1",)"
      R"("token_ttl_in_seconds":4294967296,"workload_connection_id":"c1",)"
      R"("workload_connection_type":"API_KEY","workload_identity_claim":"sub"})");
}

TEST(BecomeIssuerResponseTest, EdgeCases) {
  // An unlisted connection type is read without an error and its text kept, so a caller has to ask
  // IsValid before relying on it.
  auto other =
      Read<WorkloadConnectionBecomeIssuerResponse>(R"({"workload_connection_type":"OIDC"})");
  EXPECT_EQ(other.WorkloadConnectionType.value(), "OIDC");
  EXPECT_FALSE(other.WorkloadConnectionType.IsValid());

  // Null leaves the required lifetime at 0 and the optional signature unset; neither is an error.
  auto null_ttl = Read<WorkloadConnectionBecomeIssuerResponse>(
      R"({"token_ttl_in_seconds":null,"signature":null})");
  EXPECT_EQ(null_ttl.TokenTtlInSeconds, 0);
  EXPECT_FALSE(null_ttl.HasSignature());
  EXPECT_EQ(null_ttl.GetSignature(), "");

  // A fraction, a number in quotes, and 2 to the 64th, which is too large for 64 bits, are all
  // refused; nothing is rounded or cut off. Each input gets a new record.
  for (const char* bad : {R"({"token_ttl_in_seconds":1.5})", R"({"token_ttl_in_seconds":"60"})",
                          R"({"token_ttl_in_seconds":18446744073709551616})"}) {
    WorkloadConnectionBecomeIssuerResponse r;
    EXPECT_FALSE(Unmarshal(bad, r).has_value()) << bad;
  }
  // The getter of an optional field that was never set gives an empty text, so it cannot tell
  // absent from empty.
  WorkloadConnectionJWTConfig none;
  EXPECT_EQ(none.GetJwksUrl(), "");
}

// A required list that was never set has no list to point to, yet the Ok getter still says true
// because the field is required. Callers must test the pointer as well. Setting an empty list
// turns the written null into [].
TEST(KeySetRecordsTest, KeysNeverSetAreNull) {
  WorkloadConnectionJWTConfigJwks jwks;
  EXPECT_EQ(Json(jwks), R"({"keys":null})");
  EXPECT_EQ(jwks.GetKeysOk().first, nullptr);
  EXPECT_TRUE(jwks.GetKeysOk().second);
  jwks.SetKeys({});
  EXPECT_EQ(Json(jwks), R"({"keys":[]})");
  EXPECT_EQ(Json(WorkloadConnectionAPIKeyConfig()),
            R"({"secret_hash_key":"","workload_connection_public_keys":{"keys":null}})");
}

// The creator and updater are required records, so each is written with its own empty id. Claims,
// the next hash and its version, and the last rotation are optional and stay away.
TEST(ApiKeyValidationMetadataTest, EmptyRecordWritesTwelveRequiredKeys) {
  EXPECT_EQ(
      Json(WorkloadConnectionAPIKeyValidationMetadata()),
      R"({"created_at":"0001-01-01T00:00:00Z","created_by":{"id":""},"credential_id":"",)"
      R"("description":"","id":"","name":"","secret_hash":"","secret_hash_version":0,"status":"",)"
      R"("updated_at":"0001-01-01T00:00:00Z","updated_by":{"id":""},"workload_connection_id":""})");
}

TEST(ApiKeyValidationMetadataTest, ReadsWhatTheAuthenticatorNeeds) {
  // Several values here are zero or empty on purpose: the next hash version is 0 and
  // last_rotated_by is {}. Both still count as present, while next_secret_hash, which is not
  // given, does not.
  auto m = Read<WorkloadConnectionAPIKeyValidationMetadata>(
      R"({"id":"k1","claims":{"env":"prod"},"secret_hash_version":2,"secret_hash":"aGFzaA==",)"
      R"("next_secret_hash_version":0,"status":"PAUSED","created_at":"2024-05-06T07:08:09.120+02:00",)"
      R"("last_rotated_by":{}})");
  EXPECT_EQ(m.GetId(), "k1");
  EXPECT_EQ(m.GetClaims().at("env"), "prod");
  EXPECT_TRUE(m.HasClaims());
  EXPECT_EQ(m.SecretHashVersion, 2);
  EXPECT_TRUE(m.HasNextSecretHashVersion());
  EXPECT_EQ(m.GetNextSecretHashVersion(), 0);
  EXPECT_FALSE(m.HasNextSecretHash());
  EXPECT_FALSE(m.Status.IsValid());
  EXPECT_TRUE(m.HasLastRotatedBy());
  const std::string out = Json(m);
  // The time is written in its shortest form: the fraction .120 loses its last zero and becomes
  // .12, while the offset stays as it was read.
  EXPECT_NE(out.find(R"("created_at":"2024-05-06T07:08:09.12+02:00")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("next_secret_hash_version":0)"), std::string::npos);
  // An empty actor gains its required id when written.
  EXPECT_NE(out.find(R"("last_rotated_by":{"id":""})"), std::string::npos);
  EXPECT_NE(out.find(R"("status":"PAUSED")"), std::string::npos);

  // Null claims mean absent. The getters still give something usable, an empty map and an actor
  // with an empty id, so only the Has methods tell absent from empty.
  auto none = Read<WorkloadConnectionAPIKeyValidationMetadata>(R"({"claims":null})");
  EXPECT_FALSE(none.HasClaims());
  EXPECT_TRUE(none.GetClaims().empty());
  EXPECT_FALSE(none.HasLastRotatedBy());
  EXPECT_EQ(none.GetLastRotatedBy().Id, "");
  auto empty = Read<WorkloadConnectionAPIKeyValidationMetadata>(R"({"claims":{}})");
  EXPECT_TRUE(empty.HasClaims());
  EXPECT_NE(Json(empty).find(R"("claims":{})"), std::string::npos);

  // Claim values must be texts, versions must be numbers, and times must be in timestamp form.
  // 2147483648 is one more than the largest signed 32-bit number, so it is refused and does not
  // wrap to a negative version.
  for (const char* bad : {R"({"claims":{"n":1}})", R"({"secret_hash_version":2147483648})",
                          R"({"next_secret_hash_version":"1"})", R"({"created_at":"yesterday"})"}) {
    WorkloadConnectionAPIKeyValidationMetadata r;
    EXPECT_FALSE(Unmarshal(bad, r).has_value()) << bad;
  }
}

TEST(ApiKeyValidationMetadataTest, ClaimsHeldByReference) {
  WorkloadConnectionAPIKeyValidationMetadata m;
  m.SetClaims(std::nullopt);  // set, but to no map
  EXPECT_TRUE(m.HasClaims());
  // This state comes from the setter only: reading a null leaves claims unset, and the key is then
  // not written at all.
  EXPECT_NE(Json(m).find(R"("claims":null)"), std::string::npos);
  // The angle brackets are escaped inside map values too, so the text written differs from the one
  // that was set.
  m.SetClaims(std::map<std::string, std::string>{{"a", "<b>"}});
  EXPECT_NE(Json(m).find(R"("claims":{"a":"\u003cb\u003e"})"), std::string::npos);
}

TEST(ActorRecordTest, IdAlwaysWritten) {
  EXPECT_EQ(Json(WorkloadConnectionAPIKeyCreatedBy()), R"({"id":""})");
  WorkloadConnectionAPIKeyUpdatedBy a;
  // The flag is optional, and setting it to false is enough to have it written.
  a.SetMissing(false);
  EXPECT_EQ(Json(a), R"({"id":"","missing":false})");
}

TEST(RawJSONWebKeyTest, MembersWrittenInByteOrder) {
  RawJSONWebKey k = NewRawJSONWebKey();
  // All members of a key are optional, so a new one is an empty object and its map has no entries.
  EXPECT_EQ(Json(k), "{}");
  EXPECT_TRUE(k.ToMap().value().empty());
  // The setters run in another order than the output, which shows that the writer sorts the
  // members.
  k.SetKty("EC").SetKid("k1").SetCrv("P-256").SetX("xx").SetY("yy");
  EXPECT_EQ(Json(k), R"({"crv":"P-256","kid":"k1","kty":"EC","x":"xx","y":"yy"})");
  RawJSONWebKey t;
  // Order goes by bytes: "x5t" comes before "x5t#S256" because it is a prefix of it, and both come
  // before "x5u" because t is less than u. The empty use is written since it was set.
  t.SetX5tS256("b").SetX5u("c").SetX5t("a").SetUse("");
  EXPECT_EQ(Json(t), R"({"use":"","x5t":"a","x5t#S256":"b","x5u":"c"})");
}

TEST(RawJSONWebKeyTest, ReadKeepsDeclaredMembersOnly) {
  // key_ops is not a declared member and is lost on writing. The unknown curve P-9 is kept as
  // text, and the empty x5c stays an empty list.
  auto k = Read<RawJSONWebKey>(
      R"({"kty":"RSA","crv":"P-9","n":"nn","e":"AQAB","key_ops":["verify"],"x5c":[],"alg":"RSA-OAEP-256"})");
  EXPECT_FALSE(k.GetCrv().IsValid());
  EXPECT_TRUE(k.GetKty().IsValid());
  EXPECT_TRUE(k.HasX5c());
  EXPECT_EQ(Json(k),
            R"({"alg":"RSA-OAEP-256","crv":"P-9","e":"AQAB","kty":"RSA","n":"nn","x5c":[]})");
  // A null certificate list counts as absent, while a list holding a number fails the read.
  auto none = Read<RawJSONWebKey>(R"({"x5c":null})");
  EXPECT_FALSE(none.HasX5c());
  RawJSONWebKey bad;
  EXPECT_FALSE(Unmarshal(R"({"x5c":[1]})", bad).has_value());
}

TEST(NullableRawJSONWebKeyTest, RegistrationPath) {
  NullableRawJSONWebKey w = NewNullableRawJSONWebKey(NewRawJSONWebKey());
  EXPECT_TRUE(w.IsSet());
  // Reading goes through the wrapper and fills the key it holds, so the caller gets the result
  // from Get and needs no second copy.
  ASSERT_TRUE(w.UnmarshalJSON(
      R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"));
  ASSERT_NE(w.Get(), nullptr);
  EXPECT_EQ(w.Get()->GetX(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  EXPECT_EQ(w.MarshalJSON().value(),
            R"({"crv":"Ed25519","kty":"OKP","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
  // Members absent from a second input keep their values.
  ASSERT_TRUE(w.UnmarshalJSON(R"({"kid":"k"})"));
  EXPECT_EQ(w.Get()->GetKty(), "OKP");

  // With null the wrapper is set and holds no key, so Get has to be tested before use. It writes
  // null again.
  NullableRawJSONWebKey n;
  ASSERT_TRUE(n.UnmarshalJSON("null"));
  EXPECT_TRUE(n.IsSet());
  EXPECT_EQ(n.Get(), nullptr);
  EXPECT_EQ(n.MarshalJSON().value(), "null");

  // The wrapper counts as set even after a failed read, so success must be judged by the result of
  // the call and not by IsSet.
  NullableRawJSONWebKey bad;
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"kid":5})").has_value());
  EXPECT_TRUE(bad.IsSet());
}

TEST(NamedObjectTest, EdgeCases) {
  EXPECT_EQ(Json(NamedObject()), R"({"id":""})");
  // Null means two things here: the required id becomes an empty text and is still written, while
  // the optional flag becomes absent and disappears.
  auto o = Read<NamedObject>(R"({"id":null,"type":"brenvo_account","missing":null,"name":"n"})");
  EXPECT_EQ(o.GetId(), "");
  EXPECT_TRUE(o.GetType().IsValid());
  EXPECT_FALSE(o.HasMissing());
  EXPECT_EQ(Json(o), R"({"id":"","name":"n","type":"brenvo_account"})");
  // Type texts are compared exactly, so one capital letter makes a known type unknown.
  EXPECT_FALSE(NamedObjectType("Brenvo_account").IsValid());
  NamedObject bad;
  // Wrong JSON types are refused for the plain id and for the type alike: an unlisted text passes
  // as a type, but a number does not.
  EXPECT_FALSE(Unmarshal(R"({"id":5})", bad).has_value());
  EXPECT_FALSE(Unmarshal(R"({"type":5})", bad).has_value());
  // Pins the number of known types, so adding or removing one needs a change here.
  EXPECT_EQ(NamedObjectType::KnownValues.size(), 22u);
}

}  // namespace
}  // namespace xrm
