// Credentials with their union of detail kinds read by trial, the required
// list that may be absent, the verification records with required nullable
// fields, and the version and curve enumerations.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// The samples keep their keys in sorted order, as the writer does, so each can serve as both input
// and expected output.
constexpr const char* kBroker = R"({"certificate":"c","fingerprint":"f","private_key":"k"})";
constexpr const char* kPassword = R"({"encrypted_password":"jwe","username":"u"})";
constexpr const char* kRdp =
    R"({"certificate":"c","fingerprint":"f","private_key":"k","server_username":"admin"})";
constexpr const char* kSsh =
    R"({"certificate":"c","fingerprint_set":{"md5_fingerprint":"m","sha256_fingerprint":"s"},)"
    R"("private_key":"k","public_key":"p","username":"u"})";

TEST(CredentialDetailsTest, EachKindReadsAsItself) {
  struct Case {
    std::string in;
    std::size_t member;  // GetActualInstance index; 0: none
    std::string out;
  };
  // Indexes 1 to 4 are broker, password, RDP and SSH. The last three rows match no kind: one lacks
  // the password, one has a number for private_key, one is empty. They are kept as they came,
  // except that keys are written sorted, as the private_key row shows.
  const Case cases[] = {
      {kBroker, 1, kBroker},
      {kPassword, 2, kPassword},
      // An RDP credential holds every broker key too; it is the RDP kind.
      {kRdp, 3, kRdp},
      {kSsh, 4, kSsh},
      {R"({"broker_credential_details":{"certificate":"c","fingerprint":"f","private_key":"k"},)"
       R"("encrypted_password":"jwe","username":"u"})",
       2,
       R"({"broker_credential_details":{"certificate":"c","fingerprint":"f","private_key":"k"},)"
       R"("encrypted_password":"jwe","username":"u"})"},
      {R"({"username":"u"})", 0, R"({"username":"u"})"},
      {R"({"private_key":5,"certificate":"c","fingerprint":"f"})", 0,
       R"({"certificate":"c","fingerprint":"f","private_key":5})"},
      {"{}", 0, "{}"},
  };
  for (const Case& c : cases) {
    CredentialDetails d;
    auto st = d.UnmarshalJSON(c.in);
    // An object that fits no kind is still a successful read, so this must hold for the index 0
    // rows too.
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(d.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(Json(d), c.out) << c.in;
  }
  // The wider RDP kind leaves no broker member behind.
  CredentialDetails rdp;
  ASSERT_TRUE(rdp.UnmarshalJSON(kRdp).has_value());
  EXPECT_FALSE(rdp.BrokerCredentialDetails.has_value());

  struct Failure {
    std::string in;
    const char* error;
  };
  // The first row satisfies both the broker and the password kind, and neither has all the other's
  // keys, so no wider kind wins as RDP does over broker. The other two are not objects, and so are
  // refused where an unmatched object would be kept.
  const Failure failures[] = {
      // Keys of two unrelated kinds: nothing tells them apart.
      {R"({"certificate":"c","encrypted_password":"e","fingerprint":"f","private_key":"k","username":"u"})",
       "data matches more than one schema in oneOf(CredentialDetails)"},
      {R"("secret")", "data failed to match schemas in oneOf(CredentialDetails)"},
      {"[{}]", "data failed to match schemas in oneOf(CredentialDetails)"},
  };
  for (const Failure& f : failures) {
    CredentialDetails d;
    auto st = d.UnmarshalJSON(f.in);
    ASSERT_FALSE(st.has_value()) << f.in;
    EXPECT_EQ(st.error().Message(), f.error) << f.in;
    // A failed read leaves no member set, even when the input fitted two kinds.
    EXPECT_EQ(d.GetActualInstance().index(), 0u) << f.in;
  }
}

TEST(CredentialTest, KnownHostsAreWrittenOnlyWhenThereIsAList) {
  CredentialDetails details;
  // The details must be filled first, since a credential with an empty union cannot be written.
  ASSERT_TRUE(details.UnmarshalJSON(kPassword).has_value());
  Credential c;
  c.SetType("password").SetDetails(details);
  // The five required keys, with unset times written as year 1 and no ssh_known_hosts.
  const std::string five =
      std::string(R"({"details":)") + kPassword +
      R"(,"not_valid_after":"0001-01-01T00:00:00Z","not_valid_before":"0001-01-01T00:00:00Z",)"
      R"("ssh_user_name":"","type":"password"})";
  EXPECT_EQ(Json(c), five);
  EXPECT_FALSE(c.GetSshKnownHostsOk().second);
  // An empty list is still a list, so it is present and written as [].
  c.SetSshKnownHosts({});
  ASSERT_TRUE(c.GetSshKnownHostsOk().second);
  EXPECT_TRUE(Json(c).contains(R"("ssh_known_hosts":[])"));
  // Here nullopt removes the key again, unlike the API key request's claims, where it is written
  // as null.
  c.SetSshKnownHosts(std::nullopt);
  EXPECT_EQ(Json(c), five);

  auto read = Read<Credential>(five);
  // The Ok getter tells absence by a null pointer and a false flag; the plain getter returns an
  // empty list and cannot tell the two apart.
  EXPECT_EQ(read.GetSshKnownHostsOk().first, nullptr);
  EXPECT_FALSE(read.GetSshKnownHostsOk().second);
  EXPECT_TRUE(read.GetSshKnownHosts().empty());
  // A null list reads as absent. The password keys come in the other order here, which does not
  // affect the kind chosen.
  EXPECT_FALSE(Read<Credential>(R"({"details":{"username":"u","encrypted_password":"e"},)"
                                R"("ssh_known_hosts":null})")
                   .GetSshKnownHostsOk()
                   .second);
  auto hosts = Read<Credential>(std::string(R"({"details":)") + kSsh +
                                R"(,"ssh_known_hosts":["h1 ssh-ed25519 AAAA"]})");
  ASSERT_EQ(hosts.GetSshKnownHosts().size(), 1u);
  EXPECT_EQ(hosts.GetDetails().GetActualInstance().index(), 4u);
}

TEST(CredentialTest, EmptyDetailsCannotBeWritten) {
  Credential fresh;
  // The map keeps the empty union as it is; only writing it fails.
  EXPECT_TRUE(fresh.ToMap().has_value());
  auto w = fresh.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Message().contains(
      "no data present in any oneOf schemas or Unknown; this should be unreachable"));
  Credential bad;
  // The union's error reaches the caller of the outer record unchanged, so the whole message can
  // be compared.
  auto st = Unmarshal(R"({"details":"k"})", bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "data failed to match schemas in oneOf(CredentialDetails)");
}

TEST(CredentialVerificationTest, RequiredNullableFieldsAreAlwaysWritten) {
  // An unset nullable field is written as null, an unset plain one as its zero value. The two
  // records differ on started_at: null in the account details, the year 1 time in the
  // verification.
  EXPECT_EQ(Json(CredentialVerificationAccountDetails()),
            R"({"request_id":null,"result":null,"started_at":null,"state":"","updated_at":null})");
  EXPECT_EQ(Json(CredentialVerification()),
            R"({"completed_at":null,"error_code":null,"error_reason":null,"id":"","reason":"",)"
            R"("result":null,"started_at":"0001-01-01T00:00:00Z","state":"","triggered_by":"",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");

  // A null in the input and a missing key are told apart after reading: result is present without
  // a value, while completed_at is not present at all.
  auto v = Read<CredentialVerification>(R"({"result":null,"error_code":"E1"})");
  EXPECT_EQ(v.GetResultOk().first, nullptr);
  EXPECT_TRUE(v.GetResultOk().second);
  // The plain getter turns the null into an empty value, so only GetResultOk shows that null was
  // sent.
  EXPECT_EQ(v.GetResult(), "");
  EXPECT_EQ(v.GetErrorCode(), "E1");
  EXPECT_FALSE(v.GetCompletedAtOk().second);
  EXPECT_TRUE(Json(v).contains(R"("result":null)"));

  // The input has every key in sorted order, nulls included, so writing it back must give the same
  // text.
  const char* full =
      R"({"completed_at":"2024-01-01T00:05:00Z","error_code":null,"error_reason":null,"id":"v1",)"
      R"("reason":"PASSWORD_ROTATED","result":"OUT_OF_SYNC","started_at":"2024-01-01T00:00:00Z",)"
      R"("state":"COMPLETED","triggered_by":"system","updated_at":"2024-01-01T00:05:00Z"})";
  auto done = Read<CredentialVerification>(full);
  EXPECT_EQ(Json(done), full);
  EXPECT_EQ(done.GetResult(), CredentialVerificationResult::kOutOfSync);

  CredentialVerificationAccountDetails a;
  // Only the two fields that are set change; the other nullable ones are still written as null.
  a.SetResult(CredentialVerificationResult("VERIFIED")).SetRequestId("r");
  EXPECT_EQ(
      Json(a),
      R"({"request_id":"r","result":"VERIFIED","started_at":null,"state":"","updated_at":null})");

  NullableCredentialVerificationResult n;
  n.Set(CredentialVerificationResult("VERIFIED"));
  EXPECT_EQ(n.MarshalJSON().value(), R"("VERIFIED")");
  // Unset takes the value away again, and the wrapper then writes null, not an empty string.
  n.Unset();
  EXPECT_EQ(n.MarshalJSON().value(), "null");
}

TEST(CredentialVersionTest, RecordsAndEnumerations) {
  EXPECT_EQ(Json(CredentialVersion()),
            R"({"created_at":"0001-01-01T00:00:00Z","created_by":"","created_by_type":"",)"
            R"("rotation_reason":"","status":"","version":0,"version_id":""})");
  EXPECT_EQ(Json(CryptFormattedPassword()), R"({"crypt_entry":""})");
  EXPECT_EQ(Json(CurrentUserInfo()), R"({"id":"","name":"","team_name":""})");

  // The two status types accept different texts: "discarded" is valid for a version but not for a
  // revealed version.
  EXPECT_TRUE(CredentialVersionStatus("discarded").IsValid());
  EXPECT_FALSE(CredentialRevealVersionStatus("discarded").IsValid());
  EXPECT_TRUE(CredentialRevealVersionStatus("next").IsValid());
  EXPECT_TRUE(CredentialVersionRotationReason("SECRET_PERIOD").IsValid());
  EXPECT_TRUE(CredentialVersionCreatedByType("system").IsValid());
  EXPECT_TRUE(CredentialVerificationReason("SCHEDULED").IsValid());
  EXPECT_TRUE(CredentialVerificationState("NOT_INITIALIZED").IsValid());

  EXPECT_TRUE(Curve("P-256").IsValid());
  EXPECT_TRUE(Curve("Ed25519").IsValid());
  // Reading accepts a text outside the known set and keeps it as it is; only IsValid reports it.
  // Case counts, so "p-256" is not "P-256".
  for (const char* text : {"p-256", "X25519", "secp256k1"}) {
    Curve c;
    ASSERT_TRUE(c.UnmarshalJSON(std::string("\"") + text + "\"").has_value());
    EXPECT_EQ(c, text);
    EXPECT_FALSE(c.IsValid()) << text;
  }
  // The same holds inside a record: the curve text comes through the key unchanged.
  EXPECT_EQ(Read<RawJSONWebKey>(R"({"kty":"OKP","crv":"Ed448"})").GetCrv(), "Ed448");
}

}  // namespace
}  // namespace xrm
