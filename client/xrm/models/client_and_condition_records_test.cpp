// Clients with their required and optional nullable texts, and the three
// kinds of security-policy condition, whose _type nobody fills in for them.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

TEST(ClientTest, RequiredNullableTextsAreWrittenAsNull) {
  const char* fresh =
      R"({"deleted_at":"0001-01-01T00:00:00Z","description":"","encrypted":false,"hostname":"",)"
      R"("id":"","os":"","state":null,"user_name":null})";
  EXPECT_EQ(Json(Client()), fresh);

  // The input has no state key, so state stays unset: the getter falls back to empty text and the
  // Ok form gives a null pointer with false. The key is required, so writing still emits it, as
  // null.
  auto c = Read<Client>(R"({"id":"c1","user_name":"ann","encrypted":true})");
  EXPECT_EQ(c.GetState(), "");
  EXPECT_EQ(c.GetStateOk().first, nullptr);
  EXPECT_FALSE(c.GetStateOk().second);
  EXPECT_EQ(c.GetUserName(), "ann");
  EXPECT_TRUE(c.GetUserNameOk().second);
  EXPECT_TRUE(Json(c).contains(R"("state":null)"));

  // An empty user_name is a set value and must come back as "", not null. Whole texts can be
  // compared because the input's keys already stand in the sorted order the writer uses.
  const char* full =
      R"({"deleted_at":"2024-01-01T00:00:00Z","description":"laptop","encrypted":true,)"
      R"("hostname":"h","id":"c1","os":"linux","state":"active","user_name":""})";
  EXPECT_EQ(Json(Read<Client>(full)), full);
}

TEST(ClientUpdateRequestTest, OptionalNullableTexts) {
  ClientUpdateRequest r;
  EXPECT_EQ(Json(r), "{}");
  // One record walks through the states in turn: nil is present and written as null, unset drops
  // the key, and empty text is present and written as "".
  r.SetStateNil();
  EXPECT_TRUE(r.HasState());
  EXPECT_EQ(r.GetState(), "");
  EXPECT_EQ(Json(r), R"({"state":null})");
  r.UnsetState();
  EXPECT_FALSE(r.HasState());
  EXPECT_EQ(Json(r), "{}");
  r.SetState("");
  EXPECT_EQ(Json(r), R"({"state":""})");

  auto null_user = Read<ClientUpdateRequest>(R"({"user_name":null})");
  EXPECT_TRUE(null_user.HasUserName());
  EXPECT_EQ(null_user.GetUserNameOk().first, nullptr);
  EXPECT_EQ(Json(null_user), R"({"user_name":null})");
  EXPECT_FALSE(Read<ClientUpdateRequest>(R"({"state":"x"})").HasUserName());
  ClientUpdateRequest wrong;
  EXPECT_FALSE(Unmarshal(R"({"state":1})", wrong).has_value());
}

TEST(ConditionRecordsTest, FreshConditionsAndOptionalFlags) {
  EXPECT_EQ(Json(ConditionsGateway()), R"({"_type":""})");
  EXPECT_EQ(Json(ConditionsMFA()), R"({"_type":"","re_auth_frequency_in_seconds":0})");
  EXPECT_EQ(
      Json(ConditionsAccessRequests()),
      R"({"_type":"","expires_after_seconds":0,"request_type_id":"","request_type_name":""})");

  ConditionsGateway g;
  g.SetType("gateway").SetTrafficForwarding(false).SetSessionRecording(false);
  EXPECT_EQ(Json(g), R"({"_type":"gateway","session_recording":false,"traffic_forwarding":false})");

  ConditionsMFA m;
  // An unlisted value is stored and written unchanged; only IsValid tells it apart from a listed
  // one.
  m.SetAcrValues(ConditionsMFAACRValues("PHR"));
  EXPECT_TRUE(m.HasAcrValues());
  EXPECT_FALSE(m.GetAcrValues().IsValid());
  EXPECT_EQ(Json(m), R"({"_type":"","acr_values":"PHR","re_auth_frequency_in_seconds":0})");
  EXPECT_TRUE(ConditionsMFAACRValues("urn:brenvo:loa:2fa:any").IsValid());
  EXPECT_EQ(ConditionsMFAACRValues::kUrnBrenvoLoa2faAny, "urn:brenvo:loa:2fa:any");
  // A null for this optional field reads as absent, unlike user_name in ClientUpdateRequest, where
  // null counts as present.
  EXPECT_FALSE(Read<ConditionsMFA>(R"({"acr_values":null})").HasAcrValues());
  auto read = Read<ConditionsMFA>(
      R"({"_type":"mfa","acr_values":"any","re_auth_frequency_in_seconds":60})");
  EXPECT_EQ(read.GetAcrValues(), "any");
  EXPECT_EQ(read.GetType(), "mfa");
}

TEST(ConditionRecordsTest, CommandTypeReadsAnyText) {
  // The same object is reused on purpose. A number fails and leaves the earlier "shell" in place,
  // while null succeeds and resets the value to empty text.
  CommandType t("raw");
  EXPECT_TRUE(t.IsValid());
  ASSERT_TRUE(t.UnmarshalJSON(R"("shell")").has_value());
  EXPECT_EQ(t, "shell");
  EXPECT_FALSE(t.IsValid());
  EXPECT_FALSE(t.UnmarshalJSON("2").has_value());
  EXPECT_EQ(t, "shell");
  ASSERT_TRUE(t.UnmarshalJSON("null").has_value());
  EXPECT_EQ(t, "");
  EXPECT_TRUE(CommandType("directory").IsValid());
}

}  // namespace
}  // namespace xrm
