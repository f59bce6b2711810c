// The service token, the AWS and Azure details a server reports, and the
// cloud-instance union read by trial: each instance's own object must read
// as its own kind.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

TEST(ServiceTokenAndCloudRecordsTest, FreshRecordsWriteTheirRequiredKeys) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // The texts are made while the table is built, and the loop prints the name of a row that
  // differs. AzureInstanceDetails gives "{}" because it has no required key, which is also why the
  // union tests below can match it on very little.
  const Case cases[] = {
      {"AuthTokenResponse", Json(AuthTokenResponse()),
       R"({"bearer_token":"","expires_at":"0001-01-01T00:00:00Z","team_name":""})"},
      {"Aws", Json(Aws()), R"({"account_id":"","availability_zone":"","instance_id":""})"},
      {"AWSInstanceDetails", Json(AWSInstanceDetails()),
       R"({"account_id":"","availability_zone":"","instance_id":""})"},
      {"AWSNetwork", Json(AWSNetwork()), R"({"mac":""})"},
      {"AWSSignedRequest", Json(AWSSignedRequest()), R"({"body":"","headers":"","method":""})"},
      {"BrokerCredentialDetails", Json(BrokerCredentialDetails()),
       R"({"certificate":"","fingerprint":"","private_key":""})"},
      {"AzureInstanceDetails", Json(AzureInstanceDetails()), "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ServiceTokenAndCloudRecordsTest, AwsKeepsItsTagOnlyWhenGiven) {
  // The optional _type is not made up on reading or writing: an object that came without it goes
  // out without it, even though the record itself is named for the provider.
  auto untagged = Read<Aws>(R"({"account_id":"1","availability_zone":"z","instance_id":"i"})");
  EXPECT_FALSE(untagged.HasType());
  EXPECT_FALSE(Json(untagged).contains("_type"));
  const char* tagged =
      R"({"_type":"aws","account_id":"1","availability_zone":"eu-west-1a","instance_id":"i-1",)"
      R"("instance_type":"t3","networks":[{"addresses":["10.0.0.1"],"mac":"0a:00","vpc_id":"v"}],)"
      R"("public_ip_v4":"1.2.3.4"})";
  EXPECT_EQ(Json(Read<Aws>(tagged)), tagged);
  // The expiry must keep all nine fractional digits and its +02:00 offset. Turning it into UTC or
  // cutting it to whole seconds would change the text and fail the comparison.
  auto token = Read<AuthTokenResponse>(
      R"({"bearer_token":"tok","expires_at":"2030-01-01T00:00:00.123456789+02:00","team_name":"Acme"})");
  EXPECT_EQ(
      Json(token),
      R"({"bearer_token":"tok","expires_at":"2030-01-01T00:00:00.123456789+02:00","team_name":"Acme"})");
}

// This object and the two after it serve both as input and as expected output, so their keys must
// stay in sorted order and hold only keys that their own kind declares.
constexpr const char* kAwsInstance =
    R"({"account_id":"123","availability_zone":"us-east-1a","identity_document":"doc",)"
    R"("identity_signature":"sig","instance_id":"i-1","instance_type":"m5",)"
    R"("networks":[{"mac":"0a:01"}],"pkcs7_identity_signature":"p7","public_ip_v4":"5.6.7.8"})";
constexpr const char* kGceInstance =
    R"({"external_ip":"8.8.4.4","instance_id":"42","instance_identity":"jwt","internal_ip":"10.1.1.1",)"
    R"("network":"default","project_id":"proj","zone_id":"europe-west1-b"})";
constexpr const char* kAzureInstance =
    R"({"external_ip_v4":"20.1.1.1","internal_ip_v4":"10.2.2.2","location":"westeurope",)"
    R"("vm_size":"B2s","vmid":"vm-1"})";

TEST(CloudInfoInstanceDetailsTest, EachInstanceReadsAsItsOwnKind) {
  struct Case {
    std::string in;
    std::size_t member;  // GetActualInstance index; 0: none
    std::string out;
  };
  // Matching goes by required keys and value types. In the fourth row zone_id is dropped on
  // writing, because the AWS record won by its three required keys and does not hold it. A numeric
  // instance_id rules out AWS and GCE, so vmid decides for Azure in the fifth row; with zone_id in
  // its place no kind is left, and the whole object is kept as Unknown and written back with its
  // 7.
  const Case cases[] = {
      {kAwsInstance, 1, kAwsInstance},
      {kAzureInstance, 2, kAzureInstance},
      {kGceInstance, 3, kGceInstance},
      // Keys that AWS does not declare are no reason to refuse its object.
      {R"({"account_id":"1","availability_zone":"z","instance_id":"i","zone_id":"z"})", 1,
       R"({"account_id":"1","availability_zone":"z","instance_id":"i"})"},
      {R"({"instance_id":7,"vmid":"v"})", 2, R"({"vmid":"v"})"},
      {R"({"instance_id":7,"zone_id":"z"})", 0, R"({"instance_id":7,"zone_id":"z"})"},
      // An instance id alone is no kind's whole object.
      {R"({"instance_id":"i-1"})", 0, R"({"instance_id":"i-1"})"},
      {"{}", 0, "{}"},
  };
  for (const Case& c : cases) {
    // A new union for each row keeps a member set by one row from being counted in the next.
    CloudInfoInstanceDetails d;
    auto st = d.UnmarshalJSON(c.in);
    // ASSERT leaves the whole test, so a row that fails here also stops the rows after it; the
    // EXPECT checks below let the loop go on.
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(d.GetActualInstance().index(), c.member) << c.in;
    // Unknown and the typed members exclude each other after a read: index 0 goes with a filled
    // Unknown, any other index with an empty one.
    EXPECT_EQ(d.Unknown.has_value(), c.member == 0) << c.in;
    EXPECT_EQ(Json(d), c.out) << c.in;
  }
}

TEST(CloudInfoInstanceDetailsTest, Failures) {
  struct Case {
    std::string in;
    const char* error;
  };
  // Two different failures are told apart here. An object that fits two kinds is refused as
  // ambiguous: the first row has the three AWS keys and also project_id and zone_id, which
  // complete GCE. A value that is not an object fits nothing and fails, whereas an object that
  // fits nothing would be kept as Unknown.
  const Case cases[] = {
      {R"({"account_id":"1","availability_zone":"z","instance_id":"i","project_id":"p","zone_id":"z"})",
       "data matches more than one schema in oneOf(CloudInfoInstanceDetails)"},
      // Azure declares no required key: any of its keys beside a whole AWS
      // object makes two kinds.
      {R"({"account_id":"1","availability_zone":"z","instance_id":"i","vmid":"v"})",
       "data matches more than one schema in oneOf(CloudInfoInstanceDetails)"},
      {R"("aws")", "data failed to match schemas in oneOf(CloudInfoInstanceDetails)"},
      {"3", "data failed to match schemas in oneOf(CloudInfoInstanceDetails)"},
      {"true", "data failed to match schemas in oneOf(CloudInfoInstanceDetails)"},
      {"[]", "data failed to match schemas in oneOf(CloudInfoInstanceDetails)"},
  };
  for (const Case& c : cases) {
    CloudInfoInstanceDetails d;
    auto st = d.UnmarshalJSON(c.in);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.error) << c.in;
    // A refused input leaves the union holding nothing at all, neither a member nor Unknown, so a
    // candidate that matched during the trial must not stay behind.
    EXPECT_EQ(d.GetActualInstance().index(), 0u) << c.in;
    EXPECT_FALSE(d.Unknown.has_value()) << c.in;
  }
  // The union's error passes through the enclosing record with its text unchanged.
  CloudInfo info;
  auto st = Unmarshal(R"({"provider":"aws","instance_details":"i-1"})", info);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "data failed to match schemas in oneOf(CloudInfoInstanceDetails)");
}

TEST(CloudInfoTest, WritesTheFirstMember) {
  // Assigning the members directly goes round the check for a single match, so two can be filled
  // at once. The lowest index then wins both in GetActualInstance and in writing, and the GCE
  // object is left out of the output.
  CloudInfoInstanceDetails both;
  both.AWSInstanceDetails = Read<AWSInstanceDetails>(kAwsInstance);
  both.GCEInstanceDetails = Read<GCEInstanceDetails>(kGceInstance);
  EXPECT_EQ(both.GetActualInstance().index(), 1u);
  EXPECT_EQ(Json(both), kAwsInstance);

  // The provider text plays no part in choosing the kind: "oracle" is no listed provider, yet the
  // details still read as GCE, index 3, from their own keys. On writing, instance_details comes
  // before provider because keys are sorted.
  auto info = Read<CloudInfo>(std::string(R"({"provider":"oracle","instance_details":)") +
                              kGceInstance + "}");
  EXPECT_EQ(info.GetProvider(), "oracle");
  EXPECT_EQ(info.GetInstanceDetails().GetActualInstance().index(), 3u);
  EXPECT_EQ(Json(info),
            std::string(R"({"instance_details":)") + kGceInstance + R"(,"provider":"oracle"})");
}

// ToMap never fails here: a union that holds nothing, or a time that has no
// RFC 3339 text, is placed in the map as it is; MarshalJSON then fails with
// that value's own error.
TEST(CloudInfoTest, ToMapKeepsAnEmptyUnionAndMarshalJSONRefusesIt) {
  // With no instance_details key in the input the union is never read, so it stays empty, but the
  // required key still takes its place in the map, which gives two entries.
  auto bare = Read<CloudInfo>(R"({"provider":"aws"})");
  auto m = bare.ToMap();
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("provider").Json().AsString(), "aws");
  // This reference points into m, which is assigned again further down, so it must not be used
  // after that point.
  const MapValue& details = m->at("instance_details");
  ASSERT_TRUE(details.IsKept());
  ASSERT_NE(details.Kept<CloudInfoInstanceDetails>(), nullptr);
  EXPECT_EQ(details.Kept<CloudInfoInstanceDetails>()->GetActualInstance().index(), 0u);
  EXPECT_FALSE(details.Kept<CloudInfoInstanceDetails>()->Unknown.has_value());
  auto w = bare.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "no data present in any oneOf schemas or Unknown; this should be unreachable");

  // The request that carries it cannot be written either, though its map is whole.
  RefreshServerTokenRequest refresh;
  // The unwritable union sits one level deeper here, so the map keeps the whole CloudInfo as a
  // value, not a map of its fields.
  refresh.SetCloud(bare);
  auto rm = refresh.ToMap();
  ASSERT_TRUE(rm.has_value()) << rm.error().Message();
  ASSERT_TRUE(rm->at("cloud").IsKept());
  EXPECT_EQ(rm->at("cloud").Kept<CloudInfo>()->GetProvider(), "aws");
  EXPECT_FALSE(refresh.MarshalJSON().has_value());

  // A vmid alone is enough to read as Azure. Now that the union can be written, the entry becomes
  // plain JSON and is no longer kept.
  bare.SetInstanceDetails(Read<CloudInfoInstanceDetails>(R"({"vmid":"vm-1"})"));
  m = bare.ToMap();
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->at("instance_details").IsKept());
  EXPECT_EQ(Json(bare), R"({"instance_details":{"vmid":"vm-1"},"provider":"aws"})");
}

TEST(AuthTokenResponseTest, ToMapKeepsATimeOutsideFourDigitYears) {
  // These years lie one step outside each end of the range 0 to 9999 that can be written.
  for (std::int64_t year : {-1, 10000}) {
    const Time t = Time::FromCivil(year, 6, 1, 12, 0, 0);
    AuthTokenResponse r;
    r.SetBearerToken("tok").SetExpiresAt(t).SetTeamName("acme");
    auto m = r.ToMap();
    ASSERT_TRUE(m.has_value()) << year << ": " << m.error().Message();
    ASSERT_EQ(m->size(), 3u);
    ASSERT_TRUE(m->at("expires_at").IsKept()) << year;
    EXPECT_EQ(*m->at("expires_at").Kept<Time>(), t);
    EXPECT_EQ(m->at("team_name").Json().AsString(), "acme");
    auto w = r.MarshalJSON();
    ASSERT_FALSE(w.has_value()) << year;
    EXPECT_EQ(w.error().Message(), "cannot write a time whose year lies outside 0 to 9999");
  }
  AuthTokenResponse last;
  // The last second of year 9999 is still inside the range, so it goes into the map as ordinary
  // text.
  last.SetExpiresAt(Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, 0));
  EXPECT_FALSE(last.ToMap().value().at("expires_at").IsKept());
  EXPECT_TRUE(Json(last).contains(R"("expires_at":"9999-12-31T23:59:59Z")"));
}

TEST(CloudProviderTypeTest, ValuesAndNullableWrapper) {
  // Listed values are matched by exact case: "AWS" is read and stored as it is, but is not valid,
  // while "aws" is.
  CloudProviderType upper;
  ASSERT_TRUE(upper.UnmarshalJSON(R"("AWS")").has_value());
  EXPECT_EQ(upper, "AWS");
  EXPECT_FALSE(upper.IsValid());
  for (const char* ok : {"aws", "gce", "azure"}) EXPECT_TRUE(CloudProviderType(ok).IsValid()) << ok;

  // IsSet and Get answer different questions. After null the wrapper is set but has no value,
  // after "gce" it has both, and after Unset it has neither. Testing Get alone cannot tell null
  // from unset.
  NullableCloudProviderType n;
  ASSERT_TRUE(n.UnmarshalJSON("null").has_value());
  EXPECT_TRUE(n.IsSet());
  EXPECT_EQ(n.Get(), nullptr);
  EXPECT_EQ(n.MarshalJSON().value(), "null");
  ASSERT_TRUE(n.UnmarshalJSON(R"("gce")").has_value());
  ASSERT_NE(n.Get(), nullptr);
  EXPECT_EQ(*n.Get(), "gce");
  n.Unset();
  EXPECT_FALSE(n.IsSet());
  EXPECT_EQ(n.Get(), nullptr);
  // A failed read still marks the wrapper as set, so a caller must look at the returned status and
  // not at IsSet to learn whether reading worked.
  NullableCloudProviderType wrong;
  EXPECT_FALSE(wrong.UnmarshalJSON("1").has_value());
  EXPECT_TRUE(wrong.IsSet());
}

}  // namespace
}  // namespace xrm
