// Active Directory accounts, connections, domains, matching settings and
// password policies: the keys that differ between near-twin records, the
// enumeration texts with blanks, the records that repeat another's fields,
// and the reveal request the secret relay builds.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Pins the JSON text of the directory records by comparing whole strings, so a key's spelling, its
// place in the sorted order and its presence are checked together. Json writes a record and Read
// parses text into one; several tests chain the two and expect the input back unchanged. Required
// keys are written even when empty, while optional ones appear only once set or read. The constant
// kAccountWithSettings is read into both account listings to show where their keys part. The last
// test carries an access method from a listing through JSON text into a reveal request.
TEST(ActiveDirectoryRecordsTest, FreshRecordsWriteTheirRequiredKeys) {
  struct Case {
    const char* name;
    // Holds the text itself, because the temporary record it was written from is gone before the
    // loop compares.
    std::string got;
    const char* want;
  };
  // A required nested record is written as an empty object, as character_options shows, while a
  // record without required keys is written as {} altogether.
  const Case cases[] = {
      {"ActiveDirectoryConnection", Json(ActiveDirectoryConnection()),
       R"({"app_instance_id":"","domain":"","id":"","status":""})"},
      {"ActiveDirectoryDomain", Json(ActiveDirectoryDomain()),
       R"({"brenvo_app_instance_id":"","domain":"","id":"","status":""})"},
      {"ActiveDirectoryPasswordPolicy", Json(ActiveDirectoryPasswordPolicy()),
       R"({"character_options":{},"enable_periodic_rotation":false,"max_length_in_bytes":0,"min_length_in_bytes":0})"},
      {"ActiveDirectoryCheckoutSettings", Json(ActiveDirectoryCheckoutSettings()),
       R"({"checkout_duration_in_seconds":0,"checkout_required":false})"},
      {"ActiveDirectoryMatchingCriteria", Json(ActiveDirectoryMatchingCriteria()), "{}"},
      {"ActiveDirectoryPartialMatchingCondition", Json(ActiveDirectoryPartialMatchingCondition()),
       "{}"},
      {"ActiveDirectorySettingNameObject", Json(ActiveDirectorySettingNameObject()),
       R"({"account_sid":"","domain":""})"},
      {"AdAccountResourceSelector", Json(AdAccountResourceSelector()),
       R"({"account_sid":"","domain":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ActiveDirectoryRecordsTest, ConnectionAndDomainKeepTheirOwnAppInstanceKey) {
  // The text carries the connection's key, not the domain's. Reading still succeeds, and the value
  // "a" must not slip into the domain's own field, which stays empty.
  auto domain = Read<ActiveDirectoryDomain>(
      R"({"id":"c1","domain":"corp.example","app_instance_id":"a","status":"connected"})");
  EXPECT_EQ(domain.GetId(), "c1");
  EXPECT_EQ(domain.GetBrenvoAppInstanceId(), "");
  auto connection = Read<ActiveDirectoryConnection>(R"({"id":"c1","brenvo_app_instance_id":"b"})");
  EXPECT_EQ(connection.GetAppInstanceId(), "");
  // With its own key the same getter returns "b", so the empty strings above come from the key's
  // name and not from a field that is never read.
  auto both = Read<ActiveDirectoryDomain>(R"({"brenvo_app_instance_id":"b"})");
  EXPECT_EQ(both.GetBrenvoAppInstanceId(), "b");
}

TEST(ActiveDirectoryRecordsTest, SelectorRepeatsTheSettingNameObjectFields) {
  const char* in =
      R"({"account_name":"svc","account_sid":"S-1-5-21","domain":"corp","missing":true})";
  // One text goes through both types, and its keys are already in the order the writer uses, so
  // equal output means that neither type loses, renames or adds a key.
  EXPECT_EQ(Json(Read<AdAccountResourceSelector>(in)), in);
  EXPECT_EQ(Json(Read<ActiveDirectorySettingNameObject>(in)), in);
}

TEST(ActiveDirectoryRecordsTest, PolicyListsAndOptionalPeriod) {
  ActiveDirectoryPasswordPolicy p;
  EXPECT_FALSE(p.HasPeriodicRotationDurationInSeconds());
  // Presence is kept apart from the value: setting 0 turns Has from false to true, and the key is
  // then written as 0 instead of being left out.
  p.SetPeriodicRotationDurationInSeconds(0);
  EXPECT_TRUE(p.HasPeriodicRotationDurationInSeconds());
  EXPECT_EQ(p.GetPeriodicRotationDurationInSeconds(), 0);
  // An empty list that was set is written as [], which a reader can tell from a list that was
  // never set.
  p.SetPeriodicRotationAccountIncludeList({});
  p.SetPeriodicRotationAccountSelectorMode(AccountSelectorMode("INCLUDE"));
  EXPECT_EQ(Json(p),
            R"({"character_options":{},"enable_periodic_rotation":false,"max_length_in_bytes":0,)"
            R"("min_length_in_bytes":0,"periodic_rotation_account_include_list":[],)"
            R"("periodic_rotation_account_selector_mode":"INCLUDE",)"
            R"("periodic_rotation_duration_in_seconds":0})");
  ActiveDirectoryMatchingCriteria m;
  // The optional flag follows the same rule: false is written once it has been set, though a fresh
  // record writes {}.
  m.SetUsername(false);
  EXPECT_EQ(Json(m), R"({"username":false})");
}

TEST(ActiveDirectoryRecordsTest, EnumerationTexts) {
  // The two operator enumerations spell the same word pair differently, one with a blank and one
  // with an underscore. A text valid for one is therefore refused by the other and can't be passed
  // across unchanged.
  EXPECT_TRUE(ActiveDirectoryPartialMatchingOperator("STARTS WITH").IsValid());
  EXPECT_FALSE(ActiveDirectoryPartialMatchingOperator("STARTS_WITH").IsValid());
  EXPECT_TRUE(ActiveDirectoryPartialMatchingOperator("ENDS WITH").IsValid());
  EXPECT_TRUE(ActiveDirectoryFieldNameFilterOperator("STARTS_WITH").IsValid());
  EXPECT_FALSE(ActiveDirectoryFieldNameFilterOperator("STARTS WITH").IsValid());
  EXPECT_TRUE(ActiveDirectoryFieldNameFilterOperator("EQUALS").IsValid());
  EXPECT_TRUE(ADConnectionStatus("inactive").IsValid());
  EXPECT_FALSE(ADConnectionStatus("Connected").IsValid());
  ADAccountSyncStatus sync;
  // Stops the test if this parse fails, since the checks below need the parsed text as their
  // starting value.
  ASSERT_TRUE(sync.UnmarshalJSON(R"("SYNC_FAILED")"));
  EXPECT_EQ(sync, "SYNC_FAILED");
  EXPECT_TRUE(sync.IsValid());
  EXPECT_FALSE(sync.UnmarshalJSON("{}").has_value());
  EXPECT_FALSE(sync.UnmarshalJSON("3").has_value());
  // The object and the number were both refused without touching the value, so a failed parse
  // leaves the earlier text in place.
  EXPECT_EQ(sync, "SYNC_FAILED");
}

// Every key of the settings listing, nested records in their own forms.
constexpr const char* kAccountWithSettings =
    R"({"account_name":"svc","account_settings_enabled":["CHECKOUT","ROTATION_SCHEDULE"],)"
    R"("account_status_detail":"VAULTED","account_status_detail_message":"ok",)"
    R"("account_type":"user","availability_status":"CHECKED_OUT",)"
    R"("brought_under_management_at":"2024-01-02T03:04:05Z","display_name":"Svc",)"
    R"("distinguished_name":"CN=svc,DC=corp","domain":{"id":"d1","name":"corp"},)"
    R"("email":"svc@corp","first_name":"S","id":"a1","last_name":"V",)"
    R"("last_rotation_at":"2024-02-03T04:05:06.5+01:00","match_status":"MATCHED",)"
    R"("matched_user":{"id":"u1"},"project":{"id":"p1","missing":true},)"
    R"("resource_group":{"id":"g1","type":"rg"},"sam_account_name":"svc","sid":"S-1-5",)"
    R"("upn":"svc@corp.example","verification":{"request_id":"r1","result":"VERIFIED",)"
    R"("started_at":"2024-03-01T00:00:00Z","state":"COMPLETED","updated_at":null}})";

TEST(ActiveDirectoryAccountListingTest, EveryKeyRoundTrips) {
  auto with_settings = Read<ActiveDirectoryAccountWithSettings>(kAccountWithSettings);
  // The byte comparison also covers how values are written: last_rotation_at keeps its fraction
  // 06.5 and its +01:00 offset instead of being turned into UTC, and the null updated_at inside
  // verification stays null.
  EXPECT_EQ(Json(with_settings), kAccountWithSettings);
  EXPECT_EQ(with_settings.GetVerification().GetResult(), "VERIFIED");
  EXPECT_EQ(with_settings.GetDomain().GetName(), "corp");

  // The access-method listing has the same keys but the two settings keys,
  // and one list of its own.
  auto with_uams = Read<ActiveDirectoryAccountWithUAMs>(kAccountWithSettings);
  // Keys that this record doesn't have are dropped without an error, so reading one listing's text
  // as the other and writing it back loses them.
  EXPECT_FALSE(Json(with_uams).contains("account_settings_enabled"));
  EXPECT_FALSE(Json(with_uams).contains("availability_status"));
  EXPECT_EQ(with_uams.GetSid(), "S-1-5");
  EXPECT_EQ(with_uams.GetAccountStatusDetail(), "VAULTED");
  EXPECT_FALSE(with_uams.HasUserAccessMethods());
}

TEST(ActiveDirectoryAccountListingTest, AbsentAndPresentEmptyFields) {
  EXPECT_EQ(Json(ActiveDirectoryAccountWithSettings()), "{}");
  EXPECT_EQ(Json(ActiveDirectoryAccountWithUAMs()), "{}");

  ActiveDirectoryAccountWithUAMs a;
  // The plain getter on an unset field returns a default record, whose required id is written as
  // an empty string. Only the Ok form tells absence apart, with a null pointer and false.
  EXPECT_EQ(Json(a.GetDomain()), R"({"id":""})");
  EXPECT_EQ(a.GetDomainOk().first, nullptr);
  EXPECT_FALSE(a.GetDomainOk().second);
  EXPECT_EQ(a.GetMatchedUserOk().first, nullptr);
  // In the default verification, state falls back to an empty string while the other four keys are
  // written as null.
  EXPECT_EQ(Json(a.GetVerification()),
            R"({"request_id":null,"result":null,"started_at":null,"state":"","updated_at":null})");

  EXPECT_FALSE(a.GetUserAccessMethodsOk().second);
  a.SetUserAccessMethods({});
  EXPECT_TRUE(a.HasUserAccessMethods());
  // The next line goes through the returned pointer, so the test has to end here if the list is
  // reported absent.
  ASSERT_TRUE(a.GetUserAccessMethodsOk().second);
  EXPECT_TRUE(a.GetUserAccessMethodsOk().first->empty());
  EXPECT_EQ(Json(a), R"({"user_access_methods":[]})");
  // A null in the text counts as absent, unlike the [] above, which counts as present.
  EXPECT_FALSE(Read<ActiveDirectoryAccountWithUAMs>(R"({"user_access_methods":null})")
                   .HasUserAccessMethods());

  ActiveDirectoryAccountWithSettings s;
  s.SetAccountSettingsEnabled({});
  EXPECT_EQ(Json(s), R"({"account_settings_enabled":[]})");
  EXPECT_FALSE(Read<ActiveDirectoryAccountWithSettings>(R"({"account_settings_enabled":null})")
                   .HasAccountSettingsEnabled());
}

TEST(ActiveDirectoryRevealTest, RequestsWriteEveryKeyAnswerReadsTheJwe) {
  // The nested text is taken from the record itself, so this test pins only the wrapping keys and
  // needn't change when the access method gains or loses a required key.
  const std::string empty_method = Json(UserAccessMethodWithRuleIds());
  EXPECT_EQ(Json(ActiveDirectoryAccountsRevealCredentialsRequest()),
            R"({"public_key":{},"user_access_method":)" + empty_method + "}");
  EXPECT_EQ(Json(ActiveDirectoryAccountsRotatePasswordRequest()),
            R"({"user_access_method":)" + empty_method + "}");
  EXPECT_EQ(Json(ActiveDirectoryAccountsRevealCredentialsResponse()), R"({"password_jwe":""})");
  // A missing password_jwe is not a read error. The caller gets an empty string and has to check
  // for that itself.
  EXPECT_EQ(Read<ActiveDirectoryAccountsRevealCredentialsResponse>("{}").GetPasswordJwe(), "");
  EXPECT_EQ(Read<ActiveDirectoryAccountsRevealCredentialsResponse>(
                R"({"password_jwe":"eyJ.a.b.c.d","other":1})")
                .GetPasswordJwe(),
            "eyJ.a.b.c.d");
}

TEST(ActiveDirectoryRevealTest, AccessMethodCopiedThroughJsonKeepsItsCheckoutRequirement) {
  // The relay turns the one listed access method into the reveal request's
  // by writing it and reading it back.
  auto listed = Read<UserAccessMethod>(
      R"({"identity":"i","brokered":false,"rule_ids":["r1"],)"
      R"("checkout_requirements":{"required":false,"max_checkout_duration_in_seconds":3600}})");
  auto written = listed.MarshalJSON();
  // The value is dereferenced on the next line, which is allowed only when writing succeeded.
  ASSERT_TRUE(written.has_value());
  auto method = Read<UserAccessMethodWithRuleIds>(*written);
  ASSERT_TRUE(method.HasCheckoutRequirements());
  // Asks whether the flag is present, not whether it is true: the listed false must survive the
  // copy as a written false.
  EXPECT_TRUE(method.GetCheckoutRequirements().HasRequired());
  EXPECT_EQ(method.GetCheckoutRequirements().GetMaxCheckoutDurationInSeconds(), 3600);

  ActiveDirectoryAccountsRevealCredentialsRequest req;
  RawJSONWebKey key;
  // The setters return the record, so calls can be chained in any order; the output below still
  // lists alg, e, kty, n.
  key.SetKty(Kty("RSA")).SetAlg("RSA-OAEP-256").SetN("nn").SetE("AQAB");
  req.SetPublicKey(key).SetUserAccessMethod(method);
  const std::string out = Json(req);
  // Compares only the beginning, and the next check looks for a fragment, so the other keys of the
  // access method may change without breaking this test.
  EXPECT_TRUE(out.starts_with(
      R"({"public_key":{"alg":"RSA-OAEP-256","e":"AQAB","kty":"RSA","n":"nn"},"user_access_method":{)"))
      << out;
  EXPECT_TRUE(out.contains(
      R"("checkout_requirements":{"max_checkout_duration_in_seconds":3600,"required":false})"))
      << out;
  EXPECT_EQ(req.GetPublicKey().GetAlg(), "RSA-OAEP-256");
}

}  // namespace
}  // namespace xrm
