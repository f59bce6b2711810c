// Governance records with their camelCase keys and camelCase discriminators,
// the campaign results that repeat the service account's fields, and the
// group records whose three role sets differ.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Compares the exact JSON of governance and group records, then checks how two unions pick a
// member from a type text in the body. Records are built by default or filled through Read,
// written back with Json and compared as whole strings, so a key that is missing, renamed or moved
// fails the test. The union tests call UnmarshalJSON themselves because they also look at the
// returned status, the active index and the Unknown slot. No state passes from one test to
// another.
TEST(GovernanceRecordsTest, EmptyRecordsWriteTheirRequiredKeys) {
  // The nested part of the expected text comes from the details record's own default JSON, so this
  // test pins where details sits, not what it holds.
  const std::string details = Json(ServiceAccountDetailsBrenvoUserAccountSub());
  const std::pair<std::string, std::string> cases[] = {
      {Json(GovernanceServiceAccount()),
       R"({"accountType":"","details":)" + details + R"(,"name":"","resourceType":""})"},
      {Json(GovernanceCampaignResults()),
       R"({"accountType":"","details":)" + details + R"(,"name":"","principals":null,"resourceType":""})"},
      {Json(GovernancePolicyPrincipal()), R"({"principalType":""})"},
      {Json(GovernanceSaasAppInstance()), R"({"containerType":""})"},
      {Json(GovernanceUser()), R"({"resourceType":""})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(GovernanceRecordsTest, CampaignResultsCarryEveryServiceAccountKey) {
  // The keys arrive unsorted, and the expected text has them in alphabetical order at both levels:
  // the principal sent as principalType, id comes back as id, principalType.
  const std::string in =
      R"({"id":"sa1","status":"HEALTHY","statusDetail":"x","name":"svc","description":"d",)"
      R"("accountType":"APP_ACCOUNT","ownerUserIds":["u1"],"ownerGroupIds":[],)"
      R"("created":"2024-01-02T03:04:05Z","lastUpdated":"2024-01-02T03:04:06Z",)"
      R"("details":{"brenvoUserId":"b1"},"resourceType":"service_account",)"
      R"("principals":[{"principalType":"user","id":"u1"}]})";
  auto r = Read<GovernanceCampaignResults>(in);
  EXPECT_EQ(r.GetStatusDetail(), "x");
  // An empty array counts as set, so ownerGroupIds is later written as [] and not left out.
  EXPECT_TRUE(r.HasOwnerGroupIds());
  EXPECT_EQ(r.GetDetails().GetBrenvoUserId(), "b1");
  EXPECT_EQ(Json(r),
            R"({"accountType":"APP_ACCOUNT","created":"2024-01-02T03:04:05Z","description":"d",)"
            R"("details":{"brenvoUserId":"b1"},"id":"sa1","lastUpdated":"2024-01-02T03:04:06Z",)"
            R"("name":"svc","ownerGroupIds":[],"ownerUserIds":["u1"],)"
            R"("principals":[{"id":"u1","principalType":"user"}],"resourceType":"service_account",)"
            R"("status":"HEALTHY","statusDetail":"x"})");
  // The same body read as a plain service account drops the principals only.
  auto sa = Read<GovernanceServiceAccount>(in);
  std::string want = Json(r);
  // The erased length includes the trailing comma, which keeps the remainder valid JSON. If the
  // key were not in the text, find would return npos and erase would throw std::out_of_range.
  want.erase(want.find(R"("principals")"), std::string(R"("principals":[{"id":"u1","principalType":"user"}],)").size());
  EXPECT_EQ(Json(sa), want);
}

TEST(GovernanceUnionsTest, ResourceChosenByResourceType) {
  struct Case {
    const char* in;
    std::size_t member;  // 1 service account, 2 user, 0 Unknown
  };
  // Both the record's type name and its short text select a member. The last three rows (wrong
  // case, wrong key, an array as value) still read without error and end up in Unknown.
  const Case cases[] = {
      {R"({"resourceType":"GovernanceServiceAccount","name":"a"})", 1},
      {R"({"resourceType":"service_account","name":"a"})", 1},
      {R"({"resourceType":"GovernanceUser","email":null})", 2},
      {R"({"resourceType":"user","email":"e@x"})", 2},
      {R"({"resourceType":"User"})", 0},
      {R"({"resource_type":"user"})", 0},
      {R"({"resourceType":["user"]})", 0},
  };
  for (const Case& c : cases) {
    GovernanceResource r;
    ASSERT_TRUE(r.UnmarshalJSON(c.in)) << c.in;
    EXPECT_EQ(r.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(r.Unknown.has_value(), c.member == 0) << c.in;
  }

  GovernanceResource u;
  ASSERT_TRUE(u.UnmarshalJSON(R"({"resourceType":"GovernanceUser","email":null})"));
  // The discriminator stays as received; it is not turned into the short text "user".
  EXPECT_EQ(u.GovernanceUser->GetResourceType(), "GovernanceUser");
  EXPECT_EQ(Json(u), R"({"email":null,"resourceType":"GovernanceUser"})");

  GovernanceResource both;
  both.GovernanceUser.emplace();
  both.GovernanceServiceAccount.emplace();
  // With both members set, the service account wins, both in the active index and in what is
  // written.
  EXPECT_EQ(both.GetActualInstance().index(), 1u);
  EXPECT_NE(Json(both).find(R"("accountType":"")"), std::string::npos);

  GovernanceResource bad;
  // The member is filled beforehand so that the last check of this test proves a failed read
  // clears it. On a fresh union that check would pass trivially.
  bad.GovernanceServiceAccount.emplace();
  auto st = bad.UnmarshalJSON(R"({"resourceType":"service_account","name":5})");
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 is a starts-with test; the cause that follows the prefix is left open.
  EXPECT_EQ(st.error().Message().rfind("failed to unmarshal GovernanceResource as GovernanceServiceAccount: ", 0), 0u)
      << st.error().Message();
  EXPECT_FALSE(bad.GovernanceServiceAccount.has_value());
}

TEST(GovernanceUnionsTest, ContainerChosenByContainerType) {
  for (const char* in : {R"({"containerType":"saas_app_instance","id":"i"})",
                         R"({"containerType":"GovernanceSaasAppInstance","id":"i"})"}) {
    GovernanceContainer c;
    ASSERT_TRUE(c.UnmarshalJSON(in)) << in;
    ASSERT_TRUE(c.GovernanceSaasAppInstance.has_value()) << in;
    EXPECT_EQ(Json(c), in);
  }
  // "group" is an allowed container type, yet names no member.
  for (const char* in : {R"({"containerType":"group","id":"g"})", R"({"containerType":"SAAS_APP_INSTANCE"})"}) {
    GovernanceContainer c;
    ASSERT_TRUE(c.UnmarshalJSON(in)) << in;
    EXPECT_FALSE(c.GovernanceSaasAppInstance.has_value()) << in;
    EXPECT_TRUE(c.Unknown.has_value()) << in;
  }
  EXPECT_TRUE(GovernanceContainerType("group").IsValid());
  EXPECT_TRUE(GovernanceResourceType("user").IsValid());
  // The enum and the union keep separate lists: "GovernanceUser" selects a member above, yet is
  // not a valid resource type.
  EXPECT_FALSE(GovernanceResourceType("GovernanceUser").IsValid());

  GovernanceUser u;
  // Email has three states: a value, an explicit null that is written, and unset, which leaves the
  // key out.
  u.SetEmailNil();
  EXPECT_EQ(Json(u), R"({"email":null,"resourceType":""})");
  u.UnsetEmail();
  EXPECT_EQ(Json(u), R"({"resourceType":""})");
}

TEST(GroupRecordsTest, EveryMemberIsRequired) {
  // A default time is written as the first instant of year 1, not as null or an empty text.
  const std::string zero = "0001-01-01T00:00:00Z";
  EXPECT_EQ(Json(Group()), R"({"deleted_at":")" + zero + R"(","id":"","name":"","roles":null})");
  EXPECT_EQ(Json(GroupCreate()), R"({"deleted_at":")" + zero + R"(","id":"","name":"","roles":null})");
  EXPECT_EQ(Json(GroupUpdate()), R"({"roles":null})");

  auto g = Read<GroupCreate>(R"({"roles":["end_user","xrm_admin"]})");
  // Reading accepts a role outside the set and writes it back unchanged, so code that cares must
  // ask IsValid itself.
  EXPECT_FALSE(g.GetRoles()[0].IsValid());
  EXPECT_TRUE(g.GetRoles()[1].IsValid());
  EXPECT_EQ(Json(g), R"({"deleted_at":")" + zero + R"(","id":"","name":"","roles":["end_user","xrm_admin"]})");
  EXPECT_TRUE(g.GetRolesOk().second);

  // The three role sets differ.
  EXPECT_TRUE(GroupRole("delegated_resource_admin").IsValid());
  EXPECT_FALSE(GroupCreateRole("delegated_resource_admin").IsValid());
  EXPECT_FALSE(GroupUpdateRole("delegated_resource_admin").IsValid());
  EXPECT_TRUE(GroupUpdateRole("end_user").IsValid());
  EXPECT_FALSE(GroupRole("end_user").IsValid());
  EXPECT_FALSE(GroupCreateRole("end_user").IsValid());
  EXPECT_TRUE(GroupAttributeName("windows_group_name").IsValid());
}

}  // namespace
}  // namespace xrm
