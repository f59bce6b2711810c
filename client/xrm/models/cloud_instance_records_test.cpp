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
  auto untagged = Read<Aws>(R"({"account_id":"1","availability_zone":"z","instance_id":"i"})");
  EXPECT_FALSE(untagged.HasType());
  EXPECT_FALSE(Json(untagged).contains("_type"));
  const char* tagged =
      R"({"_type":"aws","account_id":"1","availability_zone":"eu-west-1a","instance_id":"i-1",)"
      R"("instance_type":"t3","networks":[{"addresses":["10.0.0.1"],"mac":"0a:00","vpc_id":"v"}],)"
      R"("public_ip_v4":"1.2.3.4"})";
  EXPECT_EQ(Json(Read<Aws>(tagged)), tagged);
  auto token = Read<AuthTokenResponse>(
      R"({"bearer_token":"tok","expires_at":"2030-01-01T00:00:00.123456789+02:00","team_name":"Acme"})");
  EXPECT_EQ(
      Json(token),
      R"({"bearer_token":"tok","expires_at":"2030-01-01T00:00:00.123456789+02:00","team_name":"Acme"})");
}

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
    CloudInfoInstanceDetails d;
    auto st = d.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(d.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(d.Unknown.has_value(), c.member == 0) << c.in;
    EXPECT_EQ(Json(d), c.out) << c.in;
  }
}

TEST(CloudInfoInstanceDetailsTest, Failures) {
  struct Case {
    std::string in;
    const char* error;
  };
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
    EXPECT_EQ(d.GetActualInstance().index(), 0u) << c.in;
    EXPECT_FALSE(d.Unknown.has_value()) << c.in;
  }
  CloudInfo info;
  auto st = Unmarshal(R"({"provider":"aws","instance_details":"i-1"})", info);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "data failed to match schemas in oneOf(CloudInfoInstanceDetails)");
}

TEST(CloudInfoTest, WritesTheFirstMemberAndRefusesAnEmptyUnion) {
  CloudInfoInstanceDetails both;
  both.AWSInstanceDetails = Read<AWSInstanceDetails>(kAwsInstance);
  both.GCEInstanceDetails = Read<GCEInstanceDetails>(kGceInstance);
  EXPECT_EQ(both.GetActualInstance().index(), 1u);
  EXPECT_EQ(Json(both), kAwsInstance);

  auto info = Read<CloudInfo>(std::string(R"({"provider":"oracle","instance_details":)") +
                              kGceInstance + "}");
  EXPECT_EQ(info.GetProvider(), "oracle");
  EXPECT_EQ(info.GetInstanceDetails().GetActualInstance().index(), 3u);
  EXPECT_EQ(Json(info),
            std::string(R"({"instance_details":)") + kGceInstance + R"(,"provider":"oracle"})");

  auto bare = Read<CloudInfo>(R"({"provider":"aws"})");
  // The map holds written values, so the empty union already refuses there.
  EXPECT_FALSE(bare.ToMap().has_value());
  auto w = bare.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Message().contains(
      "no data present in any oneOf schemas or Unknown; this should be unreachable"))
      << w.error().Message();
}

TEST(CloudProviderTypeTest, ValuesAndNullableWrapper) {
  CloudProviderType upper;
  ASSERT_TRUE(upper.UnmarshalJSON(R"("AWS")").has_value());
  EXPECT_EQ(upper, "AWS");
  EXPECT_FALSE(upper.IsValid());
  for (const char* ok : {"aws", "gce", "azure"}) EXPECT_TRUE(CloudProviderType(ok).IsValid()) << ok;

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
  NullableCloudProviderType wrong;
  EXPECT_FALSE(wrong.UnmarshalJSON("1").has_value());
  EXPECT_TRUE(wrong.IsSet());
}

}  // namespace
}  // namespace xrm
