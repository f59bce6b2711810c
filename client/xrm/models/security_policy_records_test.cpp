// Security-policy trees, secret records and reveal formats: the places where
// a description slip would still round-trip (member order, mapping texts,
// discriminator keys, copied field sets, flattened parents).
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Reads a union from JSON and checks which member became active and what is written back; the
// tests of reveal formats, privileges and selectors run their bodies through it. Index 0 stands
// for Unknown, so each body is expected to fill either a member or the Unknown slot. The numbers
// passed in therefore pin the member order, and adding a member in the middle shifts them. A
// failed ASSERT leaves only this helper, and the calling test goes on with its next body. The
// later tests check policy, secret and account records directly.
template <typename U>
void ExpectMember(const char* in, std::size_t member, const char* out) {
  U u;
  auto st = u.UnmarshalJSON(in);
  ASSERT_TRUE(st.has_value()) << in << ": " << st.error().Message();
  EXPECT_EQ(u.GetActualInstance().index(), member) << in;
  EXPECT_EQ(u.Unknown.has_value(), member == 0) << in;
  EXPECT_EQ(Json(u), out) << in;
}

TEST(RevealFormatOptionsTest, ChoosesByRevealFormatType) {
  using U = RevealFormatOptions;
  // Once a member is chosen, keys it does not know are lost: x is not written back.
  ExpectMember<U>(R"({"reveal_format_type":"crypt","x":1})", 2, R"({"reveal_format_type":"crypt"})");
  ExpectMember<U>(R"({"reveal_format_type":"envelope","public_key":"k"})", 1,
                  R"({"envelope_type":"","public_key":"k","reveal_format_type":"envelope"})");
  // The type name selects the same member as "envelope" and is written back as it came; missing
  // texts become "".
  ExpectMember<U>(R"({"reveal_format_type":"EnvelopeRevealFormatOptions"})", 1,
                  R"({"envelope_type":"","public_key":"","reveal_format_type":"EnvelopeRevealFormatOptions"})");
  // With no match, whether through letter case or a different key, the body is kept in Unknown and
  // written out again.
  ExpectMember<U>(R"({"reveal_format_type":"Crypt"})", 0, R"({"reveal_format_type":"Crypt"})");
  ExpectMember<U>(R"({"_type":"crypt"})", 0, R"({"_type":"crypt"})");
  U u;
  // The discriminator matches but public_key is a number, so the read fails and must leave no
  // half-filled member behind.
  auto st = u.UnmarshalJSON(R"({"reveal_format_type":"envelope","public_key":3})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind(
                "failed to unmarshal RevealFormatOptions as EnvelopeRevealFormatOptions: ", 0),
            0u)
      << st.error().Message();
  EXPECT_FALSE(u.EnvelopeRevealFormatOptions.has_value());
}

TEST(PrivilegeValueTest, SixteenTextsInMemberOrder) {
  using U = SecurityPolicyRulePrivilegeContainerPrivilegeValue;
  // A flag missing from the body is written as false, so the output can hold more keys than the
  // input.
  ExpectMember<U>(R"({"_type":"password_checkout_rdp"})", 1,
                  R"({"_type":"password_checkout_rdp","password_checkout_rdp":false})");
  ExpectMember<U>(R"({"_type":"principal_account_ssh","sudo_display_name":"s"})", 4,
                  R"({"_type":"principal_account_ssh","principal_account_ssh":false,"sudo_display_name":"s"})");
  ExpectMember<U>(R"({"_type":"reveal_password","reveal_password":true})", 5,
                  R"({"_type":"reveal_password","reveal_password":true})");
  ExpectMember<U>(R"({"_type":"rotate_password"})", 6, R"({"_type":"rotate_password","rotate_password":false})");
  // One of eight flags is given; the other seven are written as false.
  ExpectMember<U>(R"({"_type":"SecurityPolicySecretPrivilege","list":true})", 7,
                  R"({"_type":"SecurityPolicySecretPrivilege","folder_create":false,"folder_delete":false,)"
                  R"("folder_update":false,"list":true,"secret_create":false,"secret_delete":false,)"
                  R"("secret_reveal":false,"secret_update":false})");
  ExpectMember<U>(R"({"_type":"update_password"})", 8, R"({"_type":"update_password","update_password":false})");
  ExpectMember<U>(R"({"_type":"Reveal_password"})", 0, R"({"_type":"Reveal_password"})");
}

TEST(ResourceSelectorTest, MappingTextsAndNestedUnions) {
  using U = SecurityPolicyRuleResourceSelector;
  // Already sorted and complete, so the same text serves as input and expected output. It nests
  // one union inside another, each with its own "_type".
  const char* db =
      R"({"_type":"database_based_resource","selectors":[{"selector":{"_type":"database",)"
      R"("database_accounts":[{"account_name_format":"EQUALS","value":"a"}],)"
      R"("database_connections":[{"id":"c"}]},"selector_type":"database"}]})";
  ExpectMember<U>(db, 2, db);
  // A missing selectors list is written as null, not as [].
  ExpectMember<U>(R"({"_type":"active_directory_based_resource"})", 1,
                  R"({"_type":"active_directory_based_resource","selectors":null})");
  ExpectMember<U>(R"({"_type":"brenvo_app_based_resource"})", 4,
                  R"({"_type":"brenvo_app_based_resource","selectors":null})");
  ExpectMember<U>(R"({"_type":"server_based_resource"})", 5, R"({"_type":"server_based_resource","selectors":null})");
  ExpectMember<U>(R"({"_type":"SecurityPolicySecretBasedResourceSelector"})", 7,
                  R"({"_type":"SecurityPolicySecretBasedResourceSelector","selectors":null})");
  // "database" is a valid type for the nested selector above but not at this level, so it goes to
  // Unknown.
  ExpectMember<U>(R"({"_type":"database"})", 0, R"({"_type":"database"})");

  using S = SecurityPolicySecretBasedResourceSelectorContainerSelector;
  ExpectMember<S>(R"({"_type":"secret_folder"})", 1, R"({"_type":"secret_folder","secret_folder":{"id":""}})");
  ExpectMember<S>(R"({"_type":"secret"})", 2, R"({"_type":"secret","secret":{"id":""}})");

  using A = SecurityPolicyActiveDirectoryServersSubSelector;
  // The key holding the record is not the discriminator text: individual_server fills "server",
  // and server_label fills "server_selector".
  ExpectMember<A>(R"({"_type":"individual_server"})", 2, R"({"_type":"individual_server","server":{"id":""}})");
  ExpectMember<A>(R"({"_type":"server_label"})", 1, R"({"_type":"server_label","server_selector":{}})");

  using M = SecurityPolicyRuleUnmanagedSaaSAppBasedResourceSubSelector;
  ExpectMember<M>(R"({"_type":"individual_unmanaged_saas_app_account"})", 1,
                  R"({"_type":"individual_unmanaged_saas_app_account","service_account":{"id":""}})");
  // Differs from the row above only in managed against unmanaged, and must not match.
  ExpectMember<M>(R"({"_type":"individual_managed_saas_app_account"})", 0,
                  R"({"_type":"individual_managed_saas_app_account"})");
}

TEST(ResourceSelectorTest, EmptyRequiredUnionFailsToWrite) {
  // A default container holds a union with neither a member nor Unknown. Writing it is an error,
  // not a null. MarshalJSON is called directly because Json would fail the test on that error.
  SecurityPolicyRuleServerBasedResourceSelectorContainer c;
  auto w = c.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find("no data present in any oneOf schemas or Unknown; this should be unreachable"),
            std::string::npos);
}

TEST(SecurityPolicyTest, EmptyRecordsAndConditionMapping) {
  // The two empty members differ: principals is a record and gives {}, rules is a list and gives
  // null.
  EXPECT_EQ(Json(SecurityPolicy{}), R"({"active":false,"name":"","principals":{},"rules":null})");
  EXPECT_EQ(Json(SecurityPolicyRule{}), R"({"name":"","privileges":null,"resource_type":""})");
  SecurityPolicyRuleConditionContainer c;
  // The outer condition_type says mfa while the value says gateway. The value's own "_type"
  // decides, and the outer text is kept without being compared.
  ASSERT_TRUE(Unmarshal(R"({"condition_type":"mfa","condition_value":{"_type":"gateway"}})", c));
  ASSERT_TRUE(c.ConditionValue.has_value());
  EXPECT_TRUE(c.ConditionValue->ConditionsGateway.has_value());
  EXPECT_EQ(Json(c), R"({"condition_type":"mfa","condition_value":{"_type":"gateway"}})");
}

TEST(SecretRecordsTest, EncryptedValueAndPlainTextByReference) {
  SecretCreateOrUpdateRequest r;
  // The encrypted value is written as a bare JSON string, not as an object, and the quote inside
  // it has to be escaped.
  r.SetName("n").SetSecretJwe(EncryptedString{"a.b\"c"});
  EXPECT_EQ(Json(r), R"({"name":"n","parent_folder_id":"","secret_jwe":"a.b\"c"})");
  SecretCreateOrUpdateRequest p;
  ASSERT_TRUE(Unmarshal(R"({"plain_text":{}})", p));
  // An empty object counts as present, unlike the null tried below.
  EXPECT_TRUE(p.HasPlainText());
  EXPECT_EQ(Json(p), R"({"name":"","parent_folder_id":"","plain_text":{}})");
  // The assignment inside the argument empties p before the read, so plain_text left from the read
  // above cannot influence the result.
  ASSERT_TRUE(Unmarshal(R"({"plain_text":null})", p = SecretCreateOrUpdateRequest{}));
  EXPECT_FALSE(p.HasPlainText());
}

TEST(SecretRecordsTest, NullableRequiredParents) {
  EXPECT_EQ(Json(ResolveSecretOrFolderRequest{}), R"({"project":null,"resource_group":null})");
  ResolveSecretOrFolderRequest r;
  SecretResolveParent g;
  g.SetName("rg").SetType(NamedObjectType("resource_group"));
  // The empty path is written because it was set. Project was never set and still appears, as
  // null.
  r.SetResourceGroup(g).SetSecretName("s").SetParentFolderPath("");
  EXPECT_EQ(Json(r),
            R"({"parent_folder_path":"","project":null,"resource_group":{"name":"rg","type":"resource_group"},)"
            R"("secret_name":"s"})");
}

TEST(SecretRecordsTest, ConstructorStoresBothParentsUnchanged) {
  // Neither set nor valued: both keys still written, as null.
  ResolveSecretOrFolderRequest empty =
      NewResolveSecretOrFolderRequest(NullableSecretResolveParent(), NullableSecretResolveParent());
  EXPECT_FALSE(empty.GetResourceGroupOk().second);
  EXPECT_EQ(Json(empty), R"({"project":null,"resource_group":null})");

  // Set without a value stays so, and the other four fields start unset.
  NullableSecretResolveParent none;
  none.Set(std::nullopt);
  NullableSecretResolveParent rg;
  rg.Set(SecretResolveParent().SetName("rg").SetType(NamedObjectType("resource_group")));
  // Resource group first, project second. Both have the same type, so swapped arguments would
  // compile; the name check below catches that.
  ResolveSecretOrFolderRequest r = NewResolveSecretOrFolderRequest(rg, none);
  // Set to null gives a null pointer together with true, so the pointer has to be tested before it
  // is used.
  EXPECT_EQ(r.GetProjectOk().first, nullptr);
  EXPECT_TRUE(r.GetProjectOk().second);
  EXPECT_EQ(r.GetResourceGroup().GetName(), "rg");
  EXPECT_FALSE(r.HasParentFolderPath() || r.HasId() || r.HasSecretFolderName() ||
               r.HasSecretName());
  EXPECT_EQ(Json(r), R"({"project":null,"resource_group":{"name":"rg","type":"resource_group"}})");

  // As the secret relay builds it: an empty folder path is sent as an empty text.
  NullableSecretResolveParent project;
  project.Set(SecretResolveParent().SetName("p").SetType(NamedObjectType("project")));
  ResolveSecretOrFolderRequest relay = NewResolveSecretOrFolderRequest(rg, project);
  relay.SetParentFolderPath("").SetSecretName("s");
  EXPECT_EQ(Json(relay),
            R"({"parent_folder_path":"","project":{"name":"p","type":"project"},)"
            R"("resource_group":{"name":"rg","type":"resource_group"},"secret_name":"s"})");
}

TEST(SaasAppAccountTest, SettingsRecordCarriesTheCopiedFields) {
  const char* in =
      R"({"account_settings_enabled":[],"application_instance_id":"ai","application_instance_name":"an",)"
      R"("created_at":"2024-01-02T03:04:05Z","description":"d","id":"i","last_password_change_system_timestamp":)"
      R"("2024-01-02T03:04:05Z","lcm_sync_possible":true,"login_url":"l","logo_url":"o","name":"n",)"
      R"("privileged_resource_id":"p","status":"INFO","status_detail":"ROTATED","sync_status":"SYNCED",)"
      R"("updated_at":"2024-01-02T03:04:05Z","username":"u"})";
  SaasAppAccountWithSettings a;
  ASSERT_TRUE(Unmarshal(in, a));
  EXPECT_EQ(Json(a), in);
  // Counts the top-level keys of the text above, so a copied field lost from the map fails here
  // too.
  EXPECT_EQ(a.ToMap().value().size(), 17u);
}

TEST(ResourceEnumsTest, LeaseStatusAcceptsTheEmptyText) {
  // The empty text is valid for the lease status only, not for the availability status; role names
  // are matched by exact case.
  EXPECT_TRUE(ResourceLeaseStatus("").IsValid());
  EXPECT_FALSE(ResourceAvailabilityStatus("").IsValid());
  EXPECT_FALSE(RoleName("XRM_ADMIN").IsValid());
}

}  // namespace
}  // namespace xrm
