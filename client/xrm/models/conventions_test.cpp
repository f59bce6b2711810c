// The accessor and writing conventions on records of every field kind.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

TEST(EmptyRecordsTest, WrittenWithTheirRequiredKeysOnly) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Each row shows what a required field writes before anything is set: texts as "", numbers as 0,
  // times as the zero time, lists as null and nested records as objects with their own required
  // keys. Required fields that may be null, such as deleted_at and details of User, write null.
  // Records with only optional fields give {}.
  const Case cases[] = {
      {"WorkloadConnection", Json(WorkloadConnection()),
       R"({"description":"","name":"","token_ttl_in_seconds":0,"type":""})"},
      {"WorkloadRole", Json(WorkloadRole()), R"({"description":"","name":"","requirements":null})"},
      {"WorkloadRoleWithServerUsername", Json(WorkloadRoleWithServerUsername()),
       R"({"description":"","linux_server_username":"","name":"","requirements":null})"},
      {"WorkloadRoleRequirement", Json(WorkloadRoleRequirement()),
       R"({"workload_connection":{"id":""}})"},
      {"WorkloadConnectionAPIKeyWithSecret", Json(WorkloadConnectionAPIKeyWithSecret()),
       R"({"api_key":"","created_at":"0001-01-01T00:00:00Z","created_by":{"id":""},"credential_id":"",)"
       R"("description":"","id":"","name":"","status":"","updated_at":"0001-01-01T00:00:00Z",)"
       R"("updated_by":{"id":""},"workload_connection_id":""})"},
      {"User", Json(User()),
       R"({"deleted_at":null,"details":null,"id":"","name":"","status":"","team_name":"","user_type":""})"},
      {"UserAccessMethod", Json(UserAccessMethod()),
       R"({"access_credential":"","brokered":false,"identity":"","resource_status":"",)"
       R"("server_host_name":"","sudo_display_name":"","user_access_type":""})"},
      {"UserAccessMethodWithRuleIds", Json(UserAccessMethodWithRuleIds()),
       R"({"access_credential":"","brokered":false,"identity":"","resource_status":"",)"
       R"("rule_ids":null,"server_host_name":"","sudo_display_name":"","user_access_type":""})"},
      {"Project", Json(Project()), R"({"id":"","name":"","team":""})"},
      {"PasswordPolicy", Json(PasswordPolicy()),
       R"({"character_options":{},"enable_periodic_rotation":false,"max_length_in_bytes":0,"min_length_in_bytes":0})"},
      {"RandomPasswordCreateRequest", Json(RandomPasswordCreateRequest()),
       R"({"character_options":{},"num_chars":0,"public_key":{}})"},
      {"OracleDBBasicAuthCreate", Json(OracleDBBasicAuthCreate()),
       R"({"_type":"","host":"","password_jwe":"","port":0,"service_name":"","username":""})"},
      {"BvxTeamProvisionRequest", Json(BvxTeamProvisionRequest()),
       R"({"auth_details":{"client_id":"","client_secret":"","discovery_url":""},"auth_type":"",)"
       R"("brenvo_super_admin_external_ids":null,"service_user_name":""})"},
      {"Network", Json(Network()), R"({"addrs":null,"mac":"","name":""})"},
      {"VaultedServerAccountResourceSelector", Json(VaultedServerAccountResourceSelector()),
       R"({"server":{"id":""},"username":""})"},
      {"NotFoundResponse", Json(NotFoundResponse()), "{}"},
      {"BrenvoPeoplestoreAccountDetails", Json(BrenvoPeoplestoreAccountDetails()), "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(OptionalFieldsTest, PresenceIsKeptApartFromZero) {
  BrenvoPeoplestoreAccountDetails d;
  EXPECT_FALSE(d.HasPasswordChangeErrorCountSinceLastSuccess());
  // Each value set here equals the zero of its type, so a writer that decided by value and not by
  // presence would leave out all three keys.
  d.SetPasswordChangeErrorCountSinceLastSuccess(0).SetCheckoutEnabled(false).SetAccountName("");
  EXPECT_TRUE(d.HasPasswordChangeErrorCountSinceLastSuccess());
  EXPECT_EQ(
      Json(d),
      R"({"account_name":"","checkout_enabled":false,"password_change_error_count_since_last_success":0})");
  // The pointer refers to storage inside d, so writing through it changes what the getter returns
  // and what would be marshalled. The flag is checked first because the pointer is null for a
  // field that is not set, as the next block shows.
  auto [count, ok] = d.GetPasswordChangeErrorCountSinceLastSuccessOk();
  ASSERT_TRUE(ok);
  *count = 7;  // the Ok form hands out the record's own value
  EXPECT_EQ(d.GetPasswordChangeErrorCountSinceLastSuccess(), 7);

  WorkloadConnection c;
  // For an unset nested record the plain getter hands out an empty one, so fields can be read
  // through it without a check; only the Ok form tells that nothing is there.
  EXPECT_EQ(c.GetAwsIamConfig().AccountId, "");
  EXPECT_EQ(c.GetAwsIamConfigOk().first, nullptr);
  EXPECT_FALSE(c.GetAwsIamConfigOk().second);
  // An empty list is a present value and survives the round trip, while null in the same place
  // reads as absent.
  auto read = Read<WorkloadConnection>(R"({"conditions":[]})");
  EXPECT_TRUE(read.HasConditions());
  EXPECT_NE(Json(read).find(R"("conditions":[])"), std::string::npos);
  EXPECT_FALSE(Read<WorkloadConnection>(R"({"conditions":null})").HasConditions());
  // The second call undoes the first: nullopt removes the field even after an empty list was set.
  c.SetConditions({}).SetConditions(std::nullopt);
  EXPECT_FALSE(c.HasConditions());
}

TEST(NullableFieldsTest, UserDetailsAndDeletedAt) {
  auto missing = Read<User>("{}");
  // A missing key and an explicit null both give a null pointer; only the flag differs, false here
  // and true below. The cast gives the pair a typed pointer, because make_pair would deduce
  // nullptr_t from a bare nullptr.
  EXPECT_EQ(missing.GetDetailsOk(), std::make_pair(static_cast<UserDetails*>(nullptr), false));
  EXPECT_FALSE(missing.GetDeletedAtOk().second);

  auto null_details = Read<User>(R"({"details":null})");
  EXPECT_EQ(null_details.GetDetailsOk().first, nullptr);
  EXPECT_TRUE(null_details.GetDetailsOk().second);
  // With details null the plain getter still returns a usable record, one in which email is
  // absent.
  EXPECT_FALSE(null_details.GetDetails().HasEmail());

  auto with = Read<User>(
      R"({"details":{"email":null},"oauth_client_application_id":null,"role_grants":[]})");
  ASSERT_NE(with.GetDetailsOk().first, nullptr);
  // This refers to the record held inside with, reached through the pointer just checked. Being
  // const, it makes GetEmailOk return a pointer to const text, which the expected pair below has
  // to match.
  const UserDetails& details = *with.GetDetailsOk().first;
  EXPECT_TRUE(details.HasEmail());
  EXPECT_EQ(details.GetEmail(), "");
  EXPECT_EQ(details.GetEmailOk(), std::make_pair(static_cast<const std::string*>(nullptr), true));
  EXPECT_FALSE(details.HasFirstName());
  EXPECT_TRUE(with.HasOauthClientApplicationId());
  // Three kinds of emptiness survive side by side: the null email inside details, the null
  // application id and the empty role_grants list. The required keys that the input lacked are
  // added.
  EXPECT_EQ(
      Json(with),
      R"({"deleted_at":null,"details":{"email":null},"id":"","name":"",)"
      R"("oauth_client_application_id":null,"role_grants":[],"status":"","team_name":"","user_type":""})");
  // Unset removes an optional nullable key from the output, and Nil brings it back as null.
  with.UnsetOauthClientApplicationId();
  EXPECT_EQ(Json(with).find("oauth_client_application_id"), std::string::npos);
  with.SetOauthClientApplicationIdNil();
  EXPECT_NE(Json(with).find(R"("oauth_client_application_id":null)"), std::string::npos);
  with.SetDeletedAt(Time::Parse("2024-05-06T07:08:09Z").value());
  EXPECT_NE(Json(with).find(R"("deleted_at":"2024-05-06T07:08:09Z")"), std::string::npos);
}

TEST(NullableFieldsTest, ProjectThreeStates) {
  Project p;
  // The nil state writes the key as null and the unset state leaves it out; the third state, a
  // real value, is shown with the numbers that follow.
  p.SetDeletedAtNil();
  EXPECT_EQ(Json(p), R"({"deleted_at":null,"id":"","name":"","team":""})");
  p.UnsetDeletedAt();
  EXPECT_EQ(Json(p), R"({"id":"","name":"","team":""})");
  // The large number is 2^53 + 1, which a double cannot hold: passing through one would give
  // 9007199254740992. The expected text therefore proves that integers are carried as integers.
  p.SetNextUnixUid(0).SetActiveResourceCount(0).SetUserOnDemandPeriod(9007199254740993);
  EXPECT_EQ(Json(p), R"({"active_resource_count":0,"id":"","name":"","next_unix_uid":0,"team":"",)"
                     R"("user_on_demand_period":9007199254740993})");

  // One input shows null meaning three things. The nullable next_unix_gid is present and written
  // as null, the optional active_resource_count and discovery settings become absent, and the
  // required team keeps its empty text.
  auto r = Read<Project>(
      R"({"next_unix_gid":null,"active_resource_count":null,"ssh_certificate_type":"CERT_TYPE_X",)"
      R"("server_account_discovery_settings":null,"team":null})");
  EXPECT_TRUE(r.HasNextUnixGid());
  EXPECT_EQ(r.GetNextUnixGid(), 0);
  EXPECT_EQ(r.GetNextUnixGidOk().first, nullptr);
  EXPECT_FALSE(r.HasActiveResourceCount());
  EXPECT_FALSE(r.GetSshCertificateType().IsValid());
  EXPECT_FALSE(r.HasServerAccountDiscoverySettings());
  EXPECT_EQ(
      Json(r),
      R"({"id":"","name":"","next_unix_gid":null,"ssh_certificate_type":"CERT_TYPE_X","team":""})");
  // An unlisted text is accepted for the certificate type, but a value that is not text fails the
  // read.
  Project bad;
  EXPECT_FALSE(Unmarshal(R"({"ssh_certificate_type":5})", bad).has_value());
}

TEST(RequiredRecordsTest, NullLeavesThemAndTheyAreNeverNull) {
  // Null for a required field counts as nothing given: the record, flag and number keep their
  // starting values and are written as such, so the output never shows null for them.
  auto p = Read<PasswordPolicy>(
      R"({"character_options":null,"enable_periodic_rotation":null,"min_length_in_bytes":null})");
  EXPECT_EQ(
      Json(p),
      R"({"character_options":{},"enable_periodic_rotation":false,"max_length_in_bytes":0,"min_length_in_bytes":0})");
  auto r = Read<PolicyResource>(R"({"resource":null,"account_id":null})");
  EXPECT_EQ(Json(r), R"({"account_id":"","account_name":"","resource":{"id":""}})");
  // Reading checks the type and not the range, so -3 is kept and written back.
  auto req = Read<RandomPasswordCreateRequest>(R"({"public_key":null,"num_chars":-3})");
  EXPECT_EQ(Json(req), R"({"character_options":{},"num_chars":-3,"public_key":{}})");
}

TEST(FlatRecordsTest, CopiedFieldSetsAndPlaceholders) {
  // A list of named values takes unlisted entries too: "OTHER" is kept in its place and written
  // back, and only IsValid on that element shows it is not listed.
  auto s = Read<BrenvoPeoplestoreAccountWithSettings>(
      R"({"account_settings_enabled":["CHECKOUT","OTHER"],"status":"ALERT","lcm_sync_possible":false})");
  EXPECT_EQ(s.GetAccountSettingsEnabled().size(), 2u);
  EXPECT_FALSE(s.GetAccountSettingsEnabled()[1].IsValid());
  EXPECT_EQ(
      Json(s),
      R"({"account_settings_enabled":["CHECKOUT","OTHER"],"lcm_sync_possible":false,"status":"ALERT"})");
  // A listed record is read by its own fields: unknown keys drop, required
  // ones are written back.
  auto n = Read<NameResolutionResult>(
      R"({"name":"h","servers":[{"id":"s1","n":12345678901234567890}]})");
  EXPECT_EQ(Json(n),
            R"({"name":"h","servers":[{"access_address":"","alt_names":null,"bastion":"","canonical_name":"",)"
            R"("deleted_at":"0001-01-01T00:00:00Z","hostname":"","id":"s1","labels":null,)"
            R"("last_seen":"0001-01-01T00:00:00Z","managed":false,"os":"","os_type":"","project_name":"",)"
            R"("qdxd_version":"","registered_at":"0001-01-01T00:00:00Z","services":null,"ssh_host_keys":null,)"
            R"("state":"","team_name":""}]})");
  // A list element that is not an object makes the read of the whole record fail.
  NameResolutionResult bad;
  EXPECT_FALSE(Unmarshal(R"({"servers":[1]})", bad).has_value());
}

TEST(SecretFieldsTest, CarriedUnchanged) {
  OracleDBBasicAuthUpdate u;
  // The encrypted value is itself JSON text, but it is written as a string with its quotes
  // escaped, not as a nested object. Whoever receives it must get the same characters back after
  // undoing the escapes.
  u.SetUsername("u")
      .SetType("oracledb_basic_auth")
      .SetPasswordJwe(EncryptedString{"{\"protected\":\"x\"}"});
  EXPECT_EQ(
      Json(u),
      R"({"_type":"oracledb_basic_auth","password_jwe":"{\"protected\":\"x\"}","username":"u"})");
  // A password that was never set leaves no key in the update, whereas a port of 0 was set and is
  // therefore sent.
  OracleDBBasicAuthUpdate plain;
  plain.SetUsername("u").SetType("t").SetPort(0);
  EXPECT_EQ(Json(plain), R"({"_type":"t","port":0,"username":"u"})");
}

}  // namespace
}  // namespace xrm

namespace xrm {
namespace {

TEST(FlattenedRecordTest, ParentKeysBesideItsOwn) {
  SecurityPolicySecretPrivilege p;
  // The parent's _type goes out beside the privilege's own flags, not inside an object of its own.
  // The chain also needs SetType to return the privilege record, since SetList is called on its
  // result.
  p.SetType("secret").SetList(true);
  EXPECT_EQ(p.GetType(), "secret");
  EXPECT_EQ(
      Json(p),
      R"({"_type":"secret","folder_create":false,"folder_delete":false,"folder_update":false,)"
      R"("list":true,"secret_create":false,"secret_delete":false,"secret_reveal":false,"secret_update":false})");
  SecurityPolicySecretPrivilege r;
  // Keys are matched without regard to case: _TYPE fills the parent's Type and is written back as
  // _type.
  ASSERT_TRUE(Unmarshal(R"({"_TYPE":"secret","secret_reveal":true})", r));
  EXPECT_EQ(r.Type, "secret");
  EXPECT_TRUE(r.SecretReveal);
  auto m = r.ToMap().value();
  // The nine entries are _type and the eight flags. The flags never given are there too, since
  // they are required.
  EXPECT_EQ(m.size(), 9u);
  EXPECT_EQ(m.at("_type").Json().AsString(), "secret");
  // Placed inside another record, the privilege keeps its flat shape, with _type as the first key
  // of its object.
  UserAccessMethodSecretDetails d;
  d.SetPrivileges(r);
  EXPECT_NE(Json(d).find(R"("privileges":{"_type":"secret")"), std::string::npos);
}

}  // namespace
}  // namespace xrm
