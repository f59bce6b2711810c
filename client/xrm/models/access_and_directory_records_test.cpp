// Access reports and requests, and the Active Directory account records:
// trial targets, the flat detailed view built from two copied field sets,
// the reduced end-user views, nested filter lists and the privilege union.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Reads each text into the union, checks which member was chosen and writes it back. The choice
// depends on which key holds a value, as these unions have no type field.
TEST(AccessReportTargetTest, MemberByTheKeyItHolds) {
  struct Case {
    const char* in;
    // Index in the variant that GetActualInstance() returns: 1 for "resource", 2 for "user".
    std::size_t member;  // 0: Unknown
    const char* out;
  };
  // An empty object is enough to choose a member, while a null isn't. Where nothing is chosen the
  // read still succeeds, and the input is kept and written back, null keys and foreign keys
  // included.
  const Case cases[] = {
      {R"({"resource":{}})", 1, R"({"resource":{}})"},
      {R"({"resource":{"id":"s","resource_type":"server"}})", 1,
       R"({"resource":{"id":"s","resource_type":"server"}})"},
      {R"({"user":{"resource_type_filter":"db"}})", 2, R"({"user":{"resource_type_filter":"db"}})"},
      {R"({"resource":null,"user":null})", 0, R"({"resource":null,"user":null})"},
      {R"({"group":{}})", 0, R"({"group":{}})"},
  };
  for (const Case& c : cases) {
    AccessReportCreateTarget u;
    auto st = u.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(u.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(Json(u), c.out) << c.in;
  }
  // Two filled keys are ambiguous and refused, and a value that isn't an object fails with a
  // different text. The same variable is read into twice, so the second error must not depend on
  // the first.
  AccessReportCreateTarget both;
  auto st = both.UnmarshalJSON(R"({"resource":{},"user":{}})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "data matches more than one schema in oneOf(AccessReportCreateTarget)");
  st = both.UnmarshalJSON("[]");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "data failed to match schemas in oneOf(AccessReportCreateTarget)");

  // The details union is read as part of a report, and its error text arrives without a prefix
  // from the outer record.
  EXPECT_EQ(ReadError<AccessReport>(R"({"details":{"resource":{},"user":{}}})"),
            "data matches more than one schema in oneOf(AccessReportDetails)");
  // A null "details" counts as absent in the report, so the union isn't set at all.
  AccessReport r;
  ASSERT_TRUE(Unmarshal(R"({"details":null,"status":"IN PROGRESS"})", r));
  EXPECT_FALSE(r.HasDetails());
  EXPECT_TRUE(r.GetStatus().IsValid());
  // Status objects accept unlisted texts; only IsValid() tells them apart. The listed form has a
  // space, so the underscore form is not valid.
  EXPECT_FALSE(AccessReportJobStatus("IN_PROGRESS").IsValid());

  // Assigning a member directly is enough to choose it, and writing puts the record under that
  // member's key. With no member set there is nothing to write, so MarshalJSON fails.
  AccessReportCreateTarget user;
  user.AccessReportTargetUser = AccessReportTargetUser().SetUser(AccessReportTargetUserUser().SetId("u"));
  EXPECT_EQ(Json(user), R"({"user":{"id":"u"}})");
  EXPECT_FALSE(AccessReportCreateTarget().MarshalJSON().has_value());
}

// Required texts are written as "" when they were not set, so a default request still has both
// keys. Optional ones appear once set, even if empty, as the "rule_ids" list below shows.
TEST(AccessRequestTest, RequiredTextsAndFreeResourceType) {
  EXPECT_EQ(Json(AccessRequestCreateRequest()), R"({"resource_id":"","resource_type":""})");
  AccessRequestCreateRequest r;
  r.SetRuleIds(std::vector<std::string>{}).SetServerAccountAction(ServerAccountUserAccessMethodAction("rotate_password"));
  EXPECT_EQ(Json(r), R"({"resource_id":"","resource_type":"","rule_ids":[],"server_account_action":"rotate_password"})");
  // Each of these types has its own spelling (hyphens, capitals, underscores), and the texts are
  // checked exactly as written.
  EXPECT_TRUE(AccessCredentialType("encrypted-ad-rdp-password-with-remote-access").IsValid());
  EXPECT_TRUE(AccountSelectorMode("EXCLUDE").IsValid());
  EXPECT_TRUE(AccountSetting("ROTATION_SCHEDULE").IsValid());
}

// The detailed view is one flat record: its five own fields, then every
// field of the account and of the password-change details.
TEST(ActiveDirectoryAccountTest, DetailedViewIsFlat) {
  // Every field of the detailed view, with the keys in the alphabetical order in which records are
  // written, so that the output can be compared with the input as text. The fraction and offset in
  // "checkout_expiry_at" and the null members of "verification" must come through unchanged too.
  const char* all =
      R"({"account_name":"an","account_status_detail":"VAULTED","account_status_detail_message":"m",)"
      R"("account_type":"t","brought_under_management_at":"2024-01-02T03:04:05Z","checkout_expiry_at":)"
      R"("2024-01-02T03:04:05.25+02:00","checkout_status":"checked_out","display_name":"dn",)"
      R"("distinguished_name":"cn=x","domain":{"id":"d"},"email":"e","first_name":"f","id":"i",)"
      R"("last_checkout_user":"lc","last_name":"l","last_password_change_error_metadata":"md",)"
      R"("last_password_change_error_report_timestamp":"2024-01-02T03:04:05Z",)"
      R"("last_password_change_error_system_timestamp":"2024-01-02T03:04:05Z",)"
      R"("last_password_change_error_type":"et","last_password_change_success_report_timestamp":)"
      R"("2024-01-02T03:04:05Z","last_password_change_system_timestamp":"2024-01-02T03:04:05Z",)"
      R"("last_rotation_at":"2024-01-02T03:04:05Z","match_status":"ms","matched_user":{"id":"mu"},)"
      R"("next_scheduled_password_rotation_reason":"r","next_scheduled_password_rotation_timestamp":)"
      R"("2024-01-02T03:04:05Z","password_change_error_count":0,"password_change_error_count_since_last_success":)"
      R"(1,"password_change_success_count":2,"project":{"id":"p"},"resource_group":{"id":"rg"},)"
      R"("sam_account_name":"sam","sid":"S-1","upn":"u@x","verification":{"request_id":"q","result":null,)"
      R"("started_at":null,"state":"COMPLETED","updated_at":"2024-01-02T03:04:05Z"}})";
  ActiveDirectoryAccountWithPasswordAndCheckoutDetails d;
  ASSERT_TRUE(Unmarshal(all, d));
  // 35 is 5 own fields, 21 of the account and 9 of the password-change details; the smaller
  // records below confirm the last two numbers. A field added to either part has to be added to
  // the detailed view as well.
  EXPECT_EQ(d.ToMap().value().size(), 35u);
  EXPECT_EQ(Json(d), all);
  // The same text is read into the two parts. Keys that a part doesn't have are no error and don't
  // count in its map.
  ActiveDirectoryAccount a;
  ASSERT_TRUE(Unmarshal(all, a));
  EXPECT_EQ(a.ToMap().value().size(), 21u);
  AccountPasswordChangeDetails p;
  ASSERT_TRUE(Unmarshal(all, p));
  EXPECT_EQ(p.ToMap().value().size(), 9u);

  // The output is shorter for two reasons: "availability_status" has no place in this record, and
  // the null "domain" and "last_rotation_at" count as absent. The count of 0 stays, since a zero
  // that was given isn't the same as a missing value.
  EXPECT_EQ(RoundTrip<ActiveDirectoryAccountWithPasswordAndCheckoutDetails>(
                R"({"id":"i","checkout_status":"CHECKED_OUT","password_change_success_count":0,)"
                R"("availability_status":"AVAILABLE","domain":null,"last_rotation_at":null})"),
            R"({"checkout_status":"CHECKED_OUT","id":"i","password_change_success_count":0})");
}

// Setting an empty nested record makes its key appear, and inside it the required members are
// written: "" for texts and null for nullable ones. An account with nothing set stays "{}".
TEST(ActiveDirectoryAccountTest, EmptyNestedRecordsWriteTheirRequiredKeys) {
  ActiveDirectoryAccount a;
  a.SetVerification(CredentialVerificationAccountDetails()).SetDomain(NamedObject());
  EXPECT_EQ(Json(a), R"({"domain":{"id":""},"verification":{"request_id":null,"result":null,)"
                     R"("started_at":null,"state":"","updated_at":null}})");
  EXPECT_EQ(RoundTrip<ActiveDirectoryAccount>("{}"), "{}");
  // Whether a field is written depends on its having been set and not on its value, so even the
  // zero time, year 1, appears.
  ActiveDirectoryAccount zero_time;
  zero_time.SetLastRotationAt(Time());
  EXPECT_EQ(Json(zero_time), R"({"last_rotation_at":"0001-01-01T00:00:00Z"})");
}

// One full text is read through two views, which shows what each keeps. The list view drops
// "first_name", "sid", "last_checked_out_by" and the whole "rotation"; the single-account view
// keeps them.
TEST(ActiveDirectoryEndUserTest, ReducedViewsAndNullableErrorType) {
  const char* full =
      R"({"account":{"id":"i","username":"u","account_type":"SHARED","availability_status":"LOCKED",)"
      R"("account_status_detail":"ROTATING","first_name":"f","sid":"S"},"checkout_details":)"
      R"({"checkout_enabled":true,"last_checked_out_by":"x"},"rotation":{"password_change_error_count":0}})";
  EXPECT_EQ(RoundTrip<ActiveDirectoryAccountEndUserList>(full),
            R"({"account":{"account_status_detail":"ROTATING","account_type":"SHARED",)"
            R"("availability_status":"LOCKED","id":"i","username":"u"},"checkout_details":{"checkout_enabled":true}})");
  EXPECT_EQ(RoundTrip<ActiveDirectoryAccountEndUser>(full),
            R"({"account":{"account_status_detail":"ROTATING","account_type":"SHARED",)"
            R"("availability_status":"LOCKED","first_name":"f","id":"i","sid":"S","username":"u"},)"
            R"("checkout_details":{"checkout_enabled":true,"last_checked_out_by":"x"},)"
            R"("rotation":{"password_change_error_count":0}})");
  // "checkout_enabled" is required, so it is written as false even when it was not set.
  EXPECT_EQ(Json(ActiveDirectoryAccountCheckoutDetails()), R"({"checkout_enabled":false})");
  EXPECT_EQ(Json(ActiveDirectoryAccountCheckoutDetailsList()), R"({"checkout_enabled":false})");

  // For an optional text null means "not set", while "" is a value that was set.
  ActiveDirectoryAccountEndUserListAccount account;
  ASSERT_TRUE(Unmarshal(R"({"id":null})", account));
  EXPECT_FALSE(account.HasId());
  ASSERT_TRUE(Unmarshal(R"({"id":""})", account));
  EXPECT_TRUE(account.HasId());
  EXPECT_EQ(account.GetId(), "");
  ActiveDirectoryAccountEndUserList list;
  ASSERT_TRUE(Unmarshal("{}", list));
  EXPECT_FALSE(list.HasAccount());
  // The getter of an absent record gives an empty one, so calls can be chained without a check
  // before each step.
  EXPECT_FALSE(list.GetAccount().HasId());

  // This field is nullable as well as optional and so has three states: absent, null and a text.
  // Here a null counts as set, unlike the "id" above.
  ActiveDirectoryAccountEndUserRotation r;
  ASSERT_TRUE(Unmarshal(R"({"last_password_change_error_type":null})", r));
  EXPECT_TRUE(r.HasLastPasswordChangeErrorType());
  // A null pointer together with true means "given as null"; the flag is what separates that from
  // an absent field.
  auto [error_type, error_type_set] = r.GetLastPasswordChangeErrorTypeOk();
  EXPECT_EQ(error_type, nullptr);
  EXPECT_TRUE(error_type_set);
  EXPECT_EQ(Json(r), R"({"last_password_change_error_type":null})");
  // Unset goes back to the absent state, so the key disappears instead of being written as null.
  r.UnsetLastPasswordChangeErrorType();
  EXPECT_EQ(Json(r), "{}");
}

// Filters are a list of groups, and a group may itself be null. The test follows the three forms
// of a group through writing, and through reading with the response type.
TEST(ActiveDirectoryRulesTest, NestedFilterGroups) {
  ActiveDirectoryAccountRuleRequest r;
  EXPECT_EQ(Json(r), "{}");
  ActiveDirectoryAccountFieldNameFilter term;
  term.SetField(ActiveDirectoryAccountFieldNameFilterField("account_name"))
      .SetOperator(ActiveDirectoryFieldNameFilterOperator("STARTS_WITH"))
      .SetValue("svc");
  // A group with one term, an empty group and a null group: they must stay distinct as [..], []
  // and null, and keep their places.
  r.SetEnhancedFilters(std::vector<std::optional<std::vector<ActiveDirectoryAccountFieldNameFilter>>>{
      std::vector<ActiveDirectoryAccountFieldNameFilter>{term}, std::vector<ActiveDirectoryAccountFieldNameFilter>{},
      std::nullopt});
  EXPECT_EQ(Json(r),
            R"({"enhanced_filters":[[{"field":"account_name","operator":"STARTS_WITH","value":"svc"}],[],null]})");
  // What the request type writes is read by the response type. The null group comes back as an
  // empty optional, not as a list without items.
  ActiveDirectoryAccountRuleResponse back;
  ASSERT_TRUE(Unmarshal(Json(r), back));
  ASSERT_EQ(back.GetEnhancedFilters().size(), 3u);
  EXPECT_FALSE(back.GetEnhancedFilters()[2].has_value());
  // An empty outer list that was given is written again, whereas a request without filters writes
  // "{}".
  EXPECT_EQ(RoundTrip<ActiveDirectoryAccountRuleRequest>(R"({"enhanced_filters":[]})"), R"({"enhanced_filters":[]})");
  EXPECT_EQ(Json(ActiveDirectoryAccountRuleResponse().SetPriority(0)), R"({"priority":0})");
  // 2147483648 is one more than a signed 32-bit integer can hold; the read has to fail and not
  // wrap around to a negative number.
  EXPECT_FALSE(ReadError<ActiveDirectoryAccountRuleResponse>(R"({"priority":2147483648})").empty());
  // The unlisted field name "ou" is read and written back without an error, and only IsValid()
  // says that it isn't known. The two missing required members are filled with "".
  EXPECT_EQ(RoundTrip<ActiveDirectoryAccountFieldNameFilter>(R"({"field":"ou"})"),
            R"({"field":"ou","operator":"","value":""})");
  EXPECT_FALSE(ActiveDirectoryAccountFieldNameFilterField("ou").IsValid());

  // This operator is spelled with a space, "STARTS WITH". The underscore form, used for the
  // field-name filter above, is still read here but isn't valid.
  ActiveDirectoryAccountRuleSettings s;
  ASSERT_TRUE(Unmarshal(R"({"partial_matching_criteria":[{"operator":"STARTS_WITH","match_value":"a"}]})", s));
  EXPECT_FALSE(s.GetPartialMatchingCriteria()[0].GetOperator().IsValid());
  EXPECT_TRUE(ActiveDirectoryPartialMatchingOperator("STARTS WITH").IsValid());
}

// The member is chosen by the text of "_type". Each of the four members answers to two texts, a
// long record name and a short privilege name, which makes the eight of the title.
TEST(ActiveDirectoryPrivilegeValueTest, EightTextsFourMembers) {
  struct Case {
    const char* in;
    std::size_t member;  // 0: Unknown
    const char* out;
  };
  // The text that chose the member is written back as it came, not replaced by the other name. A
  // missing required flag is filled with false, and the extra "x" is dropped from a known record.
  // Where "_type" is unlisted, differs in case, isn't a string or is missing, the read succeeds as
  // Unknown and keeps the input whole, "x" included.
  const Case cases[] = {
      {R"({"_type":"SecurityPolicyPasswordCheckoutRDPPrivilege","admin_level_permissions":true})", 1,
       R"({"_type":"SecurityPolicyPasswordCheckoutRDPPrivilege","admin_level_permissions":true,)"
       R"("password_checkout_rdp":false})"},
      {R"({"_type":"password_checkout_rdp","password_checkout_rdp":true})", 1,
       R"({"_type":"password_checkout_rdp","password_checkout_rdp":true})"},
      {R"({"_type":"SecurityPolicyPasswordCheckoutSSHPrivilege"})", 2,
       R"({"_type":"SecurityPolicyPasswordCheckoutSSHPrivilege","password_checkout_ssh":false})"},
      {R"({"_type":"password_checkout_ssh","x":1})", 2, R"({"_type":"password_checkout_ssh","password_checkout_ssh":false})"},
      {R"({"_type":"SecurityPolicyRevealPasswordPrivilege"})", 3,
       R"({"_type":"SecurityPolicyRevealPasswordPrivilege","reveal_password":false})"},
      {R"({"_type":"reveal_password","reveal_password":true})", 3, R"({"_type":"reveal_password","reveal_password":true})"},
      {R"({"_type":"SecurityPolicyRotatePasswordPrivilege"})", 4,
       R"({"_type":"SecurityPolicyRotatePasswordPrivilege","rotate_password":false})"},
      {R"({"_type":"rotate_password"})", 4, R"({"_type":"rotate_password","rotate_password":false})"},
      {R"({"_type":"update_password","x":1})", 0, R"({"_type":"update_password","x":1})"},
      {R"({"_type":"Reveal_password"})", 0, R"({"_type":"Reveal_password"})"},
      {R"({"_type":7})", 0, R"({"_type":7})"},
      {"{}", 0, "{}"},
  };
  for (const Case& c : cases) {
    ActiveDirectoryAccountPrivilegeContainerPrivilegeValue u;
    auto st = u.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(u.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(Json(u), c.out) << c.in;
  }
  // rfind with position 0 finds the text only at the start, so this is a prefix test; what follows
  // the colon is the detail of the inner failure. A known "_type" with a flag of the wrong kind is
  // an error and doesn't fall back to Unknown.
  EXPECT_EQ(ReadError<ActiveDirectoryAccountPrivilegeContainer>(
                R"({"privilege_value":{"_type":"password_checkout_ssh","password_checkout_ssh":"yes"}})")
                .rfind("failed to unmarshal ActiveDirectoryAccountPrivilegeContainerPrivilegeValue as "
                       "SecurityPolicyPasswordCheckoutSSHPrivilege: ",
                       0),
            0u);
  // A plain string has no "_type" to look up, so it fails before a member is chosen, even though
  // its text is one of the eight.
  EXPECT_EQ(ReadError<ActiveDirectoryAccountPrivilegeContainer>(R"({"privilege_value":"reveal_password"})"),
            "failed to unmarshal JSON into map for the discriminator lookup");
  // A null union counts as absent, and its key isn't written back.
  EXPECT_EQ(RoundTrip<ActiveDirectoryAccountPrivilegeContainer>(R"({"privilege_value":null})"), "{}");
  // "privilege_type" and the value's own "_type" disagree here, and the record accepts it: the
  // value is read by "_type" alone.
  EXPECT_EQ(RoundTrip<ActiveDirectoryAccountPrivilegeContainer>(
                R"({"privilege_type":"rotate_password","privilege_value":{"_type":"reveal_password"}})"),
            R"({"privilege_type":"rotate_password","privilege_value":{"_type":"reveal_password","reveal_password":false}})");
}

// Checks that optional keys appear only once set, including a flag set to false, and that state
// texts are matched with their case: "available" is not valid.
TEST(ActiveDirectoryMatchTest, OptionalKeysAndStates) {
  EXPECT_EQ(Json(ActiveDirectoryAccountMatchRequest()), "{}");
  EXPECT_EQ(Json(ActiveDirectoryAccountMatchRequest().SetForceNoMatch(false)), R"({"force_no_match":false})");
  EXPECT_EQ(RoundTrip<ActiveDirectoryAccountMatchResponse>(R"({"ad_account_id":"a","rule_match_user_id":"u"})"),
            R"({"ad_account_id":"a","rule_match_user_id":"u"})");
  EXPECT_TRUE(ActiveDirectoryAccountStatus("CHECKED_OUT_BY_OTHER_USER").IsValid());
  EXPECT_FALSE(ActiveDirectoryAccountStatus("available").IsValid());
  EXPECT_TRUE(ActiveDirectoryAccountType("INDIVIDUAL").IsValid());
}

}  // namespace
}  // namespace xrm
