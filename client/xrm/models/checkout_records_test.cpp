// Checked-out resources with their details chosen by the _type text, check-in
// requests, checkout requirements, and the bulk cancel and rotate records,
// whose enumerations differ by a value or two.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Follows checkout records through reading and writing, above all the union that picks its member
// from the _type text. A recognised text fills one member, which writes back only its own keys; an
// object with any other _type, or none, is kept in Unknown and written back as it came. The admin
// and user records carry this union as an optional field, so its errors become theirs. The bulk
// records are compared across the cancel and rotate families, whose status and reason values
// overlap only in part.
TEST(CheckedOutResourceDetailsTest, ChoosesTheMemberByType) {
  struct Case {
    const char* in;
    std::size_t member;  // GetActualInstance index; 0: none
    const char* out;
  };
  // Two spellings lead to the same member: DatabaseAccountCheckedOutResourceDetails and
  // database_account_password_login both give index 1. The chosen text is kept on writing, an
  // unknown key such as extra is dropped, and a server entry without server_id gains an empty one.
  const Case cases[] = {
      {R"({"_type":"DatabaseAccountCheckedOutResourceDetails","database_account":{"database_account_id":"d"}})",
       1,
       R"({"_type":"DatabaseAccountCheckedOutResourceDetails","database_account":{"database_account_id":"d"}})"},
      {R"({"_type":"BrenvoPeoplestoreAccountCheckedOutResourceDetails","app_name":"a"})", 2,
       R"({"_type":"BrenvoPeoplestoreAccountCheckedOutResourceDetails","app_name":"a"})"},
      {R"({"_type":"SaasAppAccountCheckedOutResourceDetails"})", 3,
       R"({"_type":"SaasAppAccountCheckedOutResourceDetails"})"},
      {R"({"_type":"ServerAccountCheckedOutResourceDetails","hostname":"h","server_id":"s"})", 4,
       R"({"_type":"ServerAccountCheckedOutResourceDetails","hostname":"h","server_id":"s"})"},
      {R"({"_type":"database_account_password_login","extra":1})", 1,
       R"({"_type":"database_account_password_login"})"},
      {R"({"_type":"managed_saas_app_account_password_login","account_name":"x"})", 3,
       R"({"_type":"managed_saas_app_account_password_login","account_name":"x"})"},
      {R"({"_type":"brenvo_peoplestore_account_password_login"})", 2,
       R"({"_type":"brenvo_peoplestore_account_password_login"})"},
      {R"({"_type":"server_account_password_login","hostname":"h"})", 4,
       R"({"_type":"server_account_password_login","hostname":"h","server_id":""})"},
      // The Active Directory kind has no member of its own.
      {R"({"_type":"xrm_ad_account_password_login","account":"a","n":2})", 0,
       R"({"_type":"xrm_ad_account_password_login","account":"a","n":2})"},
      {R"({"_type":"Server_Account_Password_Login","hostname":"h"})", 0,
       R"({"_type":"Server_Account_Password_Login","hostname":"h"})"},
      {R"({"_type":4})", 0, R"({"_type":4})"},
      {R"({"_type":null,"hostname":"h"})", 0, R"({"_type":null,"hostname":"h"})"},
      {R"({"hostname":"h","server_id":"s"})", 0, R"({"hostname":"h","server_id":"s"})"},
  };
  for (const Case& c : cases) {
    // A new union for each case, so a member filled by one case can't be seen by the next.
    CheckedOutResourceByUserDetailsResourceDetails d;
    auto st = d.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(d.GetActualInstance().index(), c.member) << c.in;
    // Index 0 has to go together with a filled Unknown in this table. That is how a wrong letter
    // case, a number or a null in _type, or no _type at all, still reads without an error.
    EXPECT_EQ(d.Unknown.has_value(), c.member == 0) << c.in;
    EXPECT_EQ(Json(d), c.out) << c.in;
  }
}

TEST(CheckedOutResourceDetailsTest, Failures) {
  CheckedOutResourceByUserDetailsResourceDetails d;
  // The _type is recognised, so the bad hostname is an error and doesn't fall back to Unknown. The
  // message names the union, then the member, then the field and the value found.
  auto st = d.UnmarshalJSON(R"({"_type":"server_account_password_login","hostname":7})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "failed to unmarshal CheckedOutResourceByUserDetailsResourceDetails as "
            "ServerAccountCheckedOutResourceDetails: "
            "ServerAccountCheckedOutResourceDetails.hostname: expected string, found number 7");
  EXPECT_FALSE(d.ServerAccountCheckedOutResourceDetails.has_value());

  // Text that isn't an object fails before any _type is looked up, so the four inputs share one
  // message.
  for (const char* bad : {"[]", R"("server")", "1", "false"}) {
    CheckedOutResourceByUserDetailsResourceDetails u;
    auto r = u.UnmarshalJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(),
              "failed to unmarshal JSON into map for the discriminator lookup");
  }

  CheckedOutResourceByUserDetailsResourceDetails null_union;
  // Reading null succeeds but fills neither a member nor Unknown. Index 0 therefore stands for two
  // states, an unknown kind and an empty union, and only Unknown tells them apart.
  ASSERT_TRUE(null_union.UnmarshalJSON("null").has_value());
  EXPECT_EQ(null_union.GetActualInstance().index(), 0u);
  EXPECT_FALSE(null_union.Unknown.has_value());
  // With nothing to write, the empty union reports an error instead of writing null.
  auto w = null_union.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "no data present in any oneOf schemas or Unknown; this should be unreachable");

  // The record around the union fails with the member's error.
  CheckedOutResourceByAdminDetails admin;
  EXPECT_FALSE(
      Unmarshal(
          R"({"resource_details":{"_type":"database_account_password_login","database_account":[]}})",
          admin)
          .has_value());
}

TEST(CheckedOutResourceTest, RecordsAndTheirDetails) {
  const char* four =
      R"({"checkout_at":"0001-01-01T00:00:00Z","checkout_expiry_at":"0001-01-01T00:00:00Z",)"
      R"("resource_id":"","resource_type":""})";
  // The two times are required, so unset ones are written as the first instant of year 1 and not
  // left out.
  EXPECT_EQ(Json(CheckedOutResourceByUserDetails()), four);
  EXPECT_EQ(Json(CheckedOutResourceByAdminDetails()), four);

  const char* admin_in =
      R"({"checkin_by":"bob","checkin_start_at":"2024-01-01T01:00:00Z","checkin_type":"admin",)"
      R"("checkout_at":"2024-01-01T00:00:00Z","checkout_by_username":"alice",)"
      R"("checkout_expiry_at":"2024-01-01T02:00:00+01:00",)"
      R"("resource_details":{"_type":"xrm_ad_account_password_login","sid":"S-1"},)"
      R"("resource_id":"r1","resource_name":"svc","resource_status":"checked_out_by_other_user",)"
      R"("resource_type":"xrm_ad_account_password_login"})";
  auto admin = Read<CheckedOutResourceByAdminDetails>(admin_in);
  // The unknown details and the +01:00 offset of the expiry both come back unchanged.
  EXPECT_EQ(Json(admin), admin_in);
  EXPECT_EQ(admin.GetResourceStatus(), "checked_out_by_other_user");
  EXPECT_EQ(admin.GetResourceDetails().GetActualInstance().index(), 0u);

  // The user's listing has neither the holder's name nor the status.
  auto user = Read<CheckedOutResourceByUserDetails>(admin_in);
  const std::string user_out = Json(user);
  EXPECT_FALSE(user_out.contains("checkout_by_username"));
  EXPECT_FALSE(user_out.contains("resource_status"));
  // The details pass through the user's record too, even though their kind has no member in the
  // union.
  EXPECT_TRUE(user_out.contains(
      R"("resource_details":{"_type":"xrm_ad_account_password_login","sid":"S-1"})"));

  // For the record, null details mean an unset field, and the getter then hands out an empty
  // union.
  auto no_details = Read<CheckedOutResourceByUserDetails>(R"({"resource_details":null})");
  EXPECT_FALSE(no_details.HasResourceDetails());
  EXPECT_EQ(no_details.GetResourceDetails().GetActualInstance().index(), 0u);
  CheckedOutResourceByUserDetails with_empty;
  // Setting an empty union is not the same as leaving the field unset. The key now counts as
  // present, so writing reaches the union and meets its error, while a fresh record writes without
  // trouble.
  with_empty.SetResourceDetails(CheckedOutResourceByUserDetailsResourceDetails());
  // The map keeps the empty union as it is; only writing it fails.
  EXPECT_TRUE(with_empty.ToMap().has_value());
  EXPECT_FALSE(with_empty.MarshalJSON().has_value());

  EXPECT_EQ(Json(CheckinResourceRequest()), R"({"resource_id":"","resource_type":""})");
  CheckoutRequirements req;
  EXPECT_EQ(Json(req), "{}");
  // The getter returns false whether the flag is unset or set to false; only the written text, {}
  // against {"required":false}, shows the difference.
  EXPECT_FALSE(req.GetRequired());
  EXPECT_EQ(req.GetMaxCheckoutDurationInSeconds(), 0);
  req.SetRequired(false);
  EXPECT_EQ(Json(req), R"({"required":false})");
}

TEST(CheckedOutResourceTest, EnumerationTexts) {
  EXPECT_TRUE(CheckoutResourceType("xrm_ad_account_password_login").IsValid());
  // Pins the number of known values, so adding or removing one has to be matched here.
  EXPECT_EQ(CheckoutResourceType::KnownValues.size(), 5u);
  EXPECT_TRUE(CheckinType("system_user_lost_access").IsValid());
  CheckinType t;
  ASSERT_TRUE(t.UnmarshalJSON(R"("Self")").has_value());
  EXPECT_EQ(t, "Self");
  EXPECT_FALSE(t.IsValid());
}

TEST(BulkResourceTest, ItemsListAndAnswerItems) {
  // The required list is written as null until it is set, and as [] once set empty, so the two
  // states stay apart on the wire.
  EXPECT_EQ(Json(BulkCancelResourceRequest()), R"({"items":null})");
  EXPECT_EQ(Json(BulkRotateResourceResponse()), R"({"items":null})");
  BulkCancelResourceRequest req;
  req.SetItems({});
  EXPECT_EQ(Json(req), R"({"items":[]})");

  BulkRotateResourceResponseItem item;
  EXPECT_EQ(Json(item), R"({"resource_id":"","resource_type":"","status":""})");
  // An optional reason is left out of the fresh item above and sorts ahead of the required keys
  // once set.
  item.SetReason(BulkRotateResourceReason("active_checkout"));
  EXPECT_EQ(Json(item),
            R"({"reason":"active_checkout","resource_id":"","resource_type":"","status":""})");

  // Nothing is checked on writing.
  BulkRotateResourceRequestItem odd;
  odd.SetResourceId("r1").SetResourceType(CheckoutResourceType("printer"));
  EXPECT_EQ(Json(odd), R"({"resource_id":"r1","resource_type":"printer"})");

  const char* answer =
      R"({"items":[{"reason":"duplicate_resource_id","resource_id":"a",)"
      R"("resource_type":"server_account_password_login","status":"rejected"},)"
      R"({"resource_id":"b","resource_type":"database_account_password_login","status":"cancelled"}]})";
  auto got = Read<BulkCancelResourceResponse>(answer);
  EXPECT_EQ(Json(got), answer);
  // The check below reads the second item, so the test stops unless there are two.
  ASSERT_EQ(got.GetItems().size(), 2u);
  EXPECT_FALSE(got.GetItems()[1].HasReason());
}

TEST(BulkResourceTest, StatusAndReasonValuesDifferBetweenTheFamilies) {
  // Only rotation knows active_checkout as a reason. The statuses differ likewise: cancelled
  // belongs to cancelling and queued to rotating, while rejected is valid in both.
  EXPECT_TRUE(BulkRotateResourceReason("active_checkout").IsValid());
  EXPECT_FALSE(BulkCancelResourceReason("active_checkout").IsValid());
  EXPECT_TRUE(BulkCancelResourceReason("ineligible").IsValid());
  EXPECT_TRUE(BulkCancelResourceStatus("cancelled").IsValid());
  EXPECT_FALSE(BulkRotateResourceStatus("cancelled").IsValid());
  EXPECT_TRUE(BulkRotateResourceStatus("queued").IsValid());
  EXPECT_FALSE(BulkCancelResourceStatus("queued").IsValid());
  EXPECT_TRUE(BulkCancelResourceStatus("rejected").IsValid());
  EXPECT_TRUE(BulkRotateResourceStatus("rejected").IsValid());
  EXPECT_EQ(BulkRotateResourceReason::KnownValues.size(), 5u);
  // The position is checked as well as the size, so reordering the known values fails the test
  // even when none is added.
  EXPECT_EQ(BulkRotateResourceReason::KnownValues[3], "active_checkout");

  // Both texts come from the rotate family, yet the cancel item reads them without an error and
  // keeps them. A mix-up of the families shows only when IsValid is asked.
  auto item =
      Read<BulkCancelResourceResponseItem>(R"({"reason":"active_checkout","status":"queued"})");
  EXPECT_EQ(item.GetReason(), "active_checkout");
  EXPECT_FALSE(item.GetReason().IsValid());
}

}  // namespace
}  // namespace xrm
