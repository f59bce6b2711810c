// Database accounts, connections, rules, password policy and the engines'
// authentication records: what an empty record writes (the kinds decide it),
// the discriminator texts that are not member names, the list forms that
// drop keys, and the privilege container the secret relay copies.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// What a required time writes when it was never set.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

TEST(DatabaseRecordsTest, EmptyRecordsWriteTheirRequiredKeys) {
  const std::string zero = kZeroTime;
  // A record that writes {} has no required keys. Elsewhere required texts appear as "", flags as
  // false, lists as null and nested records with their own required keys, such as {"id":""}.
  // Making an optional field required, or the reverse, changes a row here.
  const std::pair<std::string, std::string> cases[] = {
      {Json(DatabaseAccountCheckoutDetails()), R"({"checkout_enabled":false})"},
      {Json(DatabaseAccountCheckoutDetailsList()), R"({"checkout_enabled":false})"},
      {Json(DatabaseAccountEndUserDatabaseConnection()), R"({"name":""})"},
      {Json(DatabaseAccountCheckedOutResourceDetails()), "{}"},
      {Json(DatabaseAccountCheckedOutResourceDetailsDatabaseConnection()), "{}"},
      {Json(DatabaseAccountCheckedOutResourceDetailsDatabaseAccount()), "{}"},
      {Json(DatabaseAccountEndUser()), "{}"},
      {Json(DatabaseAccountEndUserAccount()), "{}"},
      {Json(DatabaseAccountEndUserList()), "{}"},
      {Json(DatabaseAccountEndUserListAccount()), "{}"},
      {Json(DatabaseAccountInProject()),
       R"({"account_name":"","account_settings_enabled":null,"account_status_detail":"","created_at":")" +
           zero +
           R"(","database_connection":{"id":""},"database_connection_auth_type":"","id":"",)"
           R"("project":{"id":""},"resource_group":{"id":""},"resource_status":"","updated_at":")" +
           zero + R"("})"},
      {Json(DatabaseAccountResponse()),
       R"({"account_name":"","created_at":")" + zero +
           R"(","id":"","project":{"id":""},"resource_group":{"id":""},"updated_at":")" + zero +
           R"("})"},
      {Json(DatabaseAccountWithPasswordAndCheckoutDetails()),
       R"({"account_name":"","created_at":")" + zero +
           R"(","id":"","project":{"id":""},"resource_group":{"id":""},"updated_at":")" + zero +
           R"("})"},
      {Json(DatabaseAccountRevealCredentialsResponse()), "{}"},
      {Json(DatabaseAccountPrivilegeContainer()), "{}"},
      {Json(DatabaseAccountRuleFilter()), R"({"field":"","operator":"","value":""})"},
      {Json(DatabaseAccountRuleRequest()),
       R"({"conditions":null,"project":{"id":""},"resource_group":{"id":""},"rule_name":""})"},
      {Json(DatabaseAccountRuleResponse()), "{}"},
      {Json(DatabasePasswordPolicy()), R"({"enable_periodic_rotation":false})"},
      {Json(DatabaseConnectionEndUser()), R"({"auth_type":"","id":"","name":""})"},
      {Json(DatabaseConnectionResponseAllOfInfrastructureOrchestrator()), R"({"id":""})"},
      {Json(DatabaseConnectionSyncStatusResponse()), R"({"description":""})"},
  };
  // EXPECT keeps the loop going, so one run shows all the rows that differ.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(DatabaseRecordsTest, EndUserViews) {
  DatabaseAccountEndUser u;
  // A default record counts as set once it is passed in, so the key appears with the nested
  // record's own required flag.
  u.SetCheckoutDetails(DatabaseAccountCheckoutDetails());
  EXPECT_EQ(Json(u), R"({"checkout_details":{"checkout_enabled":false}})");
  DatabaseAccountEndUser none;
  // Getters can be chained through nested records that were never set: each step yields a default
  // record, so the ends are false or empty.
  EXPECT_FALSE(none.GetRotation().HasPasswordChangeSuccessCount());
  EXPECT_FALSE(none.GetRotation().HasLastPasswordChangeErrorMetadata());
  EXPECT_FALSE(none.GetCheckoutDetails().GetCheckoutEnabled());
  EXPECT_FALSE(none.GetCheckoutDetails().HasLastCheckedOutBy());
  EXPECT_EQ(none.GetDatabaseConnection().GetName(), "");

  DatabaseAccountCheckedOutResourceDetails d;
  d.SetType("database_account_password_login");
  d.SetDatabaseAccount(DatabaseAccountCheckedOutResourceDetailsDatabaseAccount().SetDatabaseAccountId("a"));
  d.SetDatabaseConnection(
      DatabaseAccountCheckedOutResourceDetailsDatabaseConnection().SetDatabaseAuthType("mysql_basic_auth"));
  // The nested records write only the one field set in each, as neither has a required key.
  EXPECT_EQ(Json(d),
            R"({"_type":"database_account_password_login","database_account":{"database_account_id":"a"},)"
            R"("database_connection":{"database_auth_type":"mysql_basic_auth"}})");

  // The listing forms do not declare the connection, the rotation, the
  // management time or the last holder.
  auto l = Read<DatabaseAccountEndUserList>(
      R"({"database_connection":{"name":"c"},"rotation":{"password_change_error_count":1},)"
      R"("account":{"id":"a1","brought_under_management_at":"2024-01-01T00:00:00Z"},)"
      R"("checkout_details":{"checkout_enabled":true,"last_checked_out_by":"u"}})");
  // Undeclared keys are dropped without an error at both levels: two whole objects at the top, and
  // one key each inside account and checkout_details. A record read in this form therefore cannot
  // restore the full input.
  EXPECT_EQ(Json(l), R"({"account":{"id":"a1"},"checkout_details":{"checkout_enabled":true}})");

  auto scope = Read<DatabaseAccountCheckedOutResourceDetailsDatabaseConnection>(
      R"({"external_scope":null})");
  // For this field a null is kept as present and written back as null, though the plain getter
  // returns an empty text. HasExternalScope alone does not mean there is a scope.
  EXPECT_TRUE(scope.HasExternalScope());
  EXPECT_EQ(scope.GetExternalScope(), "");
  EXPECT_EQ(Json(scope), R"({"external_scope":null})");
}

TEST(DatabaseRecordsTest, CheckedOutAccountThroughItsUnion) {
  CheckedOutResourceByUserDetailsResourceDetails u;
  ASSERT_TRUE(u.UnmarshalJSON(R"({"_type":"database_account_password_login",)"
                              R"("database_account":{"database_account_name":"n"}})"));
  ASSERT_TRUE(u.DatabaseAccountCheckedOutResourceDetails.has_value());
  // The member keeps the discriminator it was chosen by, which lets the union be written and read
  // again as the same kind.
  EXPECT_EQ(u.DatabaseAccountCheckedOutResourceDetails->GetType(), "database_account_password_login");
  EXPECT_EQ(Json(u),
            R"({"_type":"database_account_password_login","database_account":{"database_account_name":"n"}})");

  // Without its discriminator, the record's own output lands in Unknown.
  CheckedOutResourceByUserDetailsResourceDetails back;
  // The record writes {"database_account":{}}. Its _type is optional and was never set, so nothing
  // warns the writer that the kind is missing.
  ASSERT_TRUE(back.UnmarshalJSON(Json(DatabaseAccountCheckedOutResourceDetails().SetDatabaseAccount(
      DatabaseAccountCheckedOutResourceDetailsDatabaseAccount()))));
  EXPECT_FALSE(back.DatabaseAccountCheckedOutResourceDetails.has_value());
  EXPECT_TRUE(back.Unknown.has_value());
}

TEST(DatabaseRecordsTest, AccountViewsKeepPresenceAndForeignTexts) {
  // Status texts outside the known set are read without an error and written back as they came;
  // the caller has to ask IsValid.
  auto p = Read<DatabaseAccountInProject>(
      R"({"resource_status":"LEASED?","account_settings_enabled":["x",""],"account_status_detail":"odd"})");
  EXPECT_FALSE(p.GetResourceStatus().IsValid());
  // The fragment spans two neighbouring keys, which also checks their order and that the empty
  // string in the list is not dropped.
  EXPECT_NE(Json(p).find(R"("account_settings_enabled":["x",""],"account_status_detail":"odd")"),
            std::string::npos);
  DatabaseAccountInProject empty_list;
  // An empty list is written as [], whereas the same required list is null in a record where it
  // was never set.
  empty_list.SetAccountSettingsEnabled({});
  EXPECT_NE(Json(empty_list).find(R"("account_settings_enabled":[])"), std::string::npos);

  // Null makes the port absent, but an empty host and a count of 0 are real values and stay
  // present.
  auto w = Read<DatabaseAccountWithPasswordAndCheckoutDetails>(
      R"({"port":null,"host":"","password_change_success_count":0,"database_connection_auth_type":"db2"})");
  EXPECT_FALSE(w.HasPort());
  EXPECT_EQ(w.GetPortOk().first, nullptr);
  EXPECT_TRUE(w.HasHost());
  EXPECT_TRUE(w.HasPasswordChangeSuccessCount());
  const std::string out = Json(w);
  // A port key would sort between password_change_success_count and project, so this fragment also
  // breaks if one is written.
  EXPECT_NE(out.find(R"("database_connection_auth_type":"db2","host":"","id":"",)"
                     R"("password_change_success_count":0,"project")"),
            std::string::npos)
      << out;
  // The bare word is enough to search for, because no other key or value in this output contains
  // it.
  EXPECT_EQ(out.find("port"), std::string::npos);

  // Port 0 is a present value here and is written, unlike the null port above.
  auto reveal = Read<DatabaseAccountRevealCredentialsResponse>(R"({"port":0})");
  EXPECT_TRUE(reveal.HasPort());
  EXPECT_FALSE(reveal.HasPasswordJwe());
  EXPECT_EQ(Json(reveal), R"({"port":0})");
}

TEST(DatabaseRecordsTest, RevealRequestWritesBothKeysWhenUnset) {
  // Both nested records are required, so they are written even when unset. The key shows {}
  // because it has no required keys of its own, while the access method lists all of its own, with
  // rule_ids as null.
  EXPECT_EQ(Json(DatabaseAccountRevealCredentialsRequest()),
            R"({"public_key":{},"user_access_method":{"access_credential":"","brokered":false,)"
            R"("identity":"","resource_status":"","rule_ids":null,"server_host_name":"",)"
            R"("sudo_display_name":"","user_access_type":""}})");
}

TEST(DatabasePrivilegeValueTest, ChoosesTheMemberByType) {
  struct Case {
    const char* in;
    bool member;
    const char* out;
  };
  // When the member is chosen, only its declared keys survive: extra is dropped, and a missing
  // reveal_password is written as false. When no text matches, the whole object is kept, nulls
  // included, with sorted keys, so z and a change places. The text in _type is written as it was
  // read, whichever of the two accepted forms it had.
  const Case cases[] = {
      {R"({"_type":"reveal_password","reveal_password":true})", true,
       R"({"_type":"reveal_password","reveal_password":true})"},
      {R"({"_type":"SecurityPolicyRevealPasswordPrivilege","reveal_password":true})", true,
       R"({"_type":"SecurityPolicyRevealPasswordPrivilege","reveal_password":true})"},
      {R"({"_type":"reveal_password","extra":1})", true,
       R"({"_type":"reveal_password","reveal_password":false})"},
      {R"({"_type":"rotate_password","z":[1],"a":null})", false,
       R"({"_type":"rotate_password","a":null,"z":[1]})"},
      {R"({"_type":"Reveal_Password"})", false, R"({"_type":"Reveal_Password"})"},
      {R"({"_type":7})", false, R"({"_type":7})"},
      {R"({"reveal_password":true})", false, R"({"reveal_password":true})"},
      {"{}", false, "{}"},
  };
  for (const Case& c : cases) {
    DatabaseAccountPrivilegeContainerPrivilegeValue v;
    auto st = v.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(v.SecurityPolicyRevealPasswordPrivilege.has_value(), c.member) << c.in;
    // After a successful read of an object exactly one of the member and Unknown is filled.
    EXPECT_EQ(v.Unknown.has_value(), !c.member) << c.in;
    EXPECT_EQ(v.GetActualInstance().index() != 0, c.member) << c.in;
    EXPECT_EQ(Json(v), c.out) << c.in;
  }
}

TEST(DatabasePrivilegeValueTest, Failures) {
  DatabaseAccountPrivilegeContainerPrivilegeValue v;
  // The member is filled beforehand so that the last check proves a failed read clears an older
  // value, not merely that it sets none.
  v.SecurityPolicyRevealPasswordPrivilege.emplace();
  auto st = v.UnmarshalJSON(R"({"_type":"reveal_password","reveal_password":"yes"})");
  ASSERT_FALSE(st.has_value());
  // Comparing rfind from position 0 with 0 tests for a prefix, so the member's own error text
  // after the colon is left open.
  EXPECT_EQ(st.error().Message().rfind(
                "failed to unmarshal DatabaseAccountPrivilegeContainerPrivilegeValue as "
                "SecurityPolicyRevealPasswordPrivilege: ",
                0),
            0u)
      << st.error().Message();
  EXPECT_FALSE(v.SecurityPolicyRevealPasswordPrivilege.has_value());

  // The bad value sits inside a container here, so the test also shows that the union's error
  // stops the outer read. A search is used because the outer record may add text of its own.
  for (const char* bad : {R"("reveal_password")", "3", "true", "[]"}) {
    DatabaseAccountPrivilegeContainer c;
    auto r = Unmarshal(std::string(R"({"privilege_value":)") + bad + "}", c);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Message().find("failed to unmarshal JSON into map for the discriminator lookup"),
              std::string::npos)
        << r.error().Message();
  }

  DatabaseAccountPrivilegeContainerPrivilegeValue empty;
  // Reading null directly succeeds but fills neither the member nor Unknown. The union is then
  // empty, and the failure only comes when it is written.
  ASSERT_TRUE(empty.UnmarshalJSON("null"));
  auto w = empty.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "no data present in any oneOf schemas or Unknown; this should be unreachable");
  // Setting an empty union marks the field as present, so the container tries to write it and
  // fails as well.
  DatabaseAccountPrivilegeContainer holder;
  holder.SetPrivilegeValue(empty);
  auto held = holder.MarshalJSON();
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().Message().find("no data present in any oneOf schemas or Unknown"), std::string::npos);

  // Through the container a null leaves the field absent, so nothing is written for it and the
  // write succeeds. This differs from setting a union that was itself read from null.
  auto null_value = Read<DatabaseAccountPrivilegeContainer>(R"({"privilege_value":null})");
  EXPECT_FALSE(null_value.HasPrivilegeValue());
  EXPECT_EQ(Json(null_value), "{}");
}

// The secret relay writes each access method it has read and reads the
// text back as an access method with rule ids: every privilege, one whose
// kind this SDK does not know included, must survive the pass unchanged.
TEST(DatabasePrivilegeValueTest, AccessMethodCopySurvivesTheRelaysPass) {
  // The three privileges cover a known kind, an unknown kind with keys of its own, and an empty
  // entry.
  const std::string in =
      R"({"access_credential":"database_password","brokered":false,"identity":"dbuser",)"
      R"("resource_status":"ACTIVE","server_host_name":"","sudo_display_name":"",)"
      R"("user_access_type":"database_account","details":{"_type":"database_account","account_id":"acc-1",)"
      R"("privileges":[{"privilege_type":"reveal_password","privilege_value":{"_type":"reveal_password",)"
      R"("reveal_password":true}},{"privilege_type":"checkout_password","privilege_value":)"
      R"({"_type":"checkout_password","until":"2030-01-01T00:00:00Z","n":2}},{}]}})";
  auto uam = Read<UserAccessMethod>(in);
  auto text = uam.MarshalJSON();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // The text was written by the type without rule ids, so rule_ids is missing from it; the read
  // has to accept that.
  auto copy = Read<UserAccessMethodWithRuleIds>(*text);
  ASSERT_TRUE(copy.HasDetails());
  const auto& details = copy.GetDetails();
  ASSERT_TRUE(details.UserAccessMethodDatabaseAccountDetails.has_value());
  const auto privileges = details.UserAccessMethodDatabaseAccountDetails->GetPrivileges();
  ASSERT_EQ(privileges.size(), 3u);
  EXPECT_EQ(privileges[0].GetPrivilegeType(), "reveal_password");
  ASSERT_TRUE(privileges[0].GetPrivilegeValue().SecurityPolicyRevealPasswordPrivilege.has_value());
  EXPECT_TRUE(privileges[0].GetPrivilegeValue().SecurityPolicyRevealPasswordPrivilege->GetRevealPassword());
  // Neither the privilege type nor the value's _type is known here. The first keeps its text and
  // only reports itself invalid; the second goes to Unknown with all its keys.
  EXPECT_FALSE(privileges[1].GetPrivilegeType().IsValid());
  EXPECT_TRUE(privileges[1].GetPrivilegeValue().Unknown.has_value());
  // The empty entry must stay without a value. An empty union set in its place would make the
  // whole access method impossible to write.
  EXPECT_FALSE(privileges[2].HasPrivilegeValue());
  // The content is the same, but keys are now sorted, so details moves forward and n comes before
  // until. The one addition is rule_ids, required by the second type and written as null.
  EXPECT_EQ(Json(copy),
            R"({"access_credential":"database_password","brokered":false,"details":{"_type":"database_account",)"
            R"("account_id":"acc-1","privileges":[{"privilege_type":"reveal_password","privilege_value":)"
            R"({"_type":"reveal_password","reveal_password":true}},{"privilege_type":"checkout_password",)"
            R"("privilege_value":{"_type":"checkout_password","n":2,"until":"2030-01-01T00:00:00Z"}},{}]},)"
            R"("identity":"dbuser","resource_status":"ACTIVE","rule_ids":null,"server_host_name":"",)"
            R"("sudo_display_name":"","user_access_type":"database_account"})");
}

TEST(DatabaseRuleRecordsTest, ListsAndEnumerations) {
  // An empty list and a priority of 0 are values, so both are present and written.
  auto r = Read<DatabaseAccountRuleResponse>(R"({"conditions":[],"priority":0})");
  EXPECT_TRUE(r.HasConditions());
  EXPECT_TRUE(r.HasPriority());
  EXPECT_EQ(Json(r), R"({"conditions":[],"priority":0})");
  // A null list reads as absent and its key is not written back, so null and [] stay distinct for
  // whoever reads the result.
  auto none = Read<DatabaseAccountRuleResponse>(R"({"conditions":null})");
  EXPECT_FALSE(none.HasConditions());
  EXPECT_FALSE(none.GetConditionsOk().second);
  EXPECT_EQ(Json(none), "{}");

  DatabaseAccountRuleRequest req;
  // The request requires its conditions, so leaving them unset would write null; an explicit empty
  // list is needed to send [].
  req.SetConditions({});
  EXPECT_NE(Json(req).find(R"("conditions":[])"), std::string::npos);

  // Null in a required text reads as empty and is written as "". The lower-case operator is kept
  // but is not one of the valid ones.
  auto f = Read<DatabaseAccountRuleFilter>(R"({"field":null,"operator":"starts_with","value":"adm"})");
  EXPECT_EQ(f.GetField(), "");
  EXPECT_FALSE(f.GetOperator().IsValid());
  EXPECT_EQ(Json(f), R"({"field":"","operator":"starts_with","value":"adm"})");
  for (const char* op : {"STARTS_WITH", "ENDS_WITH", "CONTAINS", "EQUALS"}) {
    EXPECT_TRUE(DatabaseAccountRuleFilterOperator(op).IsValid()) << op;
  }
  // The fields are lower case and the operators upper case, so each list has to be matched in its
  // own spelling.
  EXPECT_TRUE(DatabaseAccountRuleFilterField("account_name").IsValid());
  EXPECT_FALSE(DatabaseAccountRuleFilterField("ACCOUNT_NAME").IsValid());
}

TEST(DatabasePasswordPolicyTest, PeriodIsAPresentSigned32BitCount) {
  // A period of 0 is present and written; only a period that was never given is left out.
  auto p = Read<DatabasePasswordPolicy>(R"({"periodic_rotation_duration_in_seconds":0})");
  EXPECT_EQ(Json(p), R"({"enable_periodic_rotation":false,"periodic_rotation_duration_in_seconds":0})");
  // The signed 32-bit range ends at 2147483647 and -2147483648. Both inputs lie one step outside
  // it and must fail instead of wrapping around.
  for (const char* bad : {R"({"periodic_rotation_duration_in_seconds":2147483648})",
                          R"({"periodic_rotation_duration_in_seconds":-2147483649})"}) {
    DatabasePasswordPolicy q;
    EXPECT_FALSE(Unmarshal(bad, q).has_value()) << bad;
  }
  // The lowest value in the range is still accepted, and a selector mode outside the known ones
  // does not stop the read.
  auto min = Read<DatabasePasswordPolicy>(
      R"({"periodic_rotation_duration_in_seconds":-2147483648,"periodic_rotation_account_selector_mode":"any text"})");
  // The digits alone do not fit a 32-bit int, so the compiler gives the literal a wider type
  // before negating it, and the comparison is made in that type.
  EXPECT_EQ(min.GetPeriodicRotationDurationInSeconds(), -2147483648);
}

TEST(DatabaseConnectionAuthDetailsTest, EveryTextSelectsItsMember) {
  // GetActualInstance index: MSSQL 1, MariaDB 2, MongoDB 3, MySQL 4, Oracle 5, Postgres 6.
  const std::pair<const char*, std::size_t> cases[] = {
      {"MSSQLBasicAuthResponse", 1},    {"MariaDBBasicAuthResponse", 2},
      {"MongoDBAuthResponse", 3},       {"MySQLBasicAuthResponse", 4},
      {"OracleDBBasicAuthResponse", 5}, {"PostgresBasicAuthResponse", 6},
      {"mariadb_basic_auth", 2},        {"mongodb_basic_auth", 3},
      {"mssql_basic_auth", 1},          {"mysql_basic_auth", 4},
      {"oracledb_basic_auth", 5},       {"postgres_basic_auth", 6},
      {"MSSQL_BASIC_AUTH", 0},          {"MongoDBBasicAuthResponse", 0},
  };
  for (const auto& [text, member] : cases) {
    const std::string in = std::string(R"({"_type":")") + text + R"(","host":"h"})";
    DatabaseConnectionResponseBaseAuthDetails d;
    ASSERT_TRUE(d.UnmarshalJSON(in)) << in;
    EXPECT_EQ(d.GetActualInstance().index(), member) << in;
    EXPECT_EQ(d.Unknown.has_value(), member == 0) << in;
    // The member keeps the text it was chosen by; Oracle's service name is
    // required, so it is written even when absent.
    std::string want = in;
    // The position size() - 1 is that of the closing brace, so
    // {"_type":"oracledb_basic_auth","host":"h"} becomes
    // {"_type":"oracledb_basic_auth","host":"h","service_name":""}. The end is the right place
    // because service_name sorts after host.
    if (member == 5) want.insert(want.size() - 1, R"(,"service_name":"")");
    EXPECT_EQ(Json(d), want);
  }
}

TEST(DatabaseConnectionAuthDetailsTest, Failures) {
  DatabaseConnectionResponseBaseAuthDetails d;
  // Filled first, so that the check after the failed read shows the old member was cleared.
  d.PostgresBasicAuthResponse.emplace();
  auto st = d.UnmarshalJSON(R"({"_type":"postgres_basic_auth","port":"5432"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind(
                "failed to unmarshal DatabaseConnectionResponseBaseAuthDetails as PostgresBasicAuthResponse: ", 0),
            0u)
      << st.error().Message();
  EXPECT_FALSE(d.PostgresBasicAuthResponse.has_value());

  DatabaseConnectionResponse c;
  // An array has no _type to look up, so the whole connection fails to read.
  auto r = Unmarshal(R"({"auth_details":["mysql"]})", c);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("failed to unmarshal JSON into map for the discriminator lookup"),
            std::string::npos);

  // Without auth_details the connection cannot be written.
  auto none = Read<DatabaseConnectionWithRuleAndAccountCountResponse>(R"({"auth_details":null})");
  // Reading null succeeded and left the union empty. As the field is required it cannot be
  // skipped, unlike a null privilege value, so the error appears only on writing.
  auto w = none.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find("no data present in any oneOf schemas or Unknown; this should be unreachable"),
            std::string::npos);
}

TEST(DatabaseConnectionTest, TimesAndOrchestrator) {
  // The empty object for auth_details matters: it is kept in Unknown and written back as {},
  // whereas null or a missing key would make the connection impossible to write.
  auto c = Read<DatabaseConnectionResponse>(
      R"({"auth_details":{},"last_status_change_at":null,"last_discovery_run_at":null,)"
      R"("last_health_check_at":"2024-02-03T04:05:06Z","health_issues":[{"code":"network_error","severity":"ERROR"}]})");
  // The two times treat null differently. The status change becomes absent and its key is dropped;
  // the discovery run stays present and is written as null.
  EXPECT_FALSE(c.HasLastStatusChangeAt());
  EXPECT_TRUE(c.HasLastDiscoveryRunAt());
  // An unknown issue code is only reported as invalid; its text is still written back.
  EXPECT_FALSE(c.GetHealthIssues()[0].GetCode().IsValid());
  EXPECT_EQ(Json(c), std::string(R"({"auth_details":{},"auth_type":"","created_at":")") + kZeroTime +
                         R"(","health_issues":[{"code":"network_error","severity":"ERROR"}],"id":"",)"
                         R"("infrastructure_orchestrator":{"id":""},"last_discovery_run_at":null,)"
                         R"("last_health_check_at":"2024-02-03T04:05:06Z","name":"","status":"",)"
                         R"("updated_at":")" +
                         kZeroTime + R"("})");

  auto listed = Read<DatabaseConnectionWithRuleAndAccountCountResponse>(
      R"({"auth_details":{"_type":"mongodb_basic_auth","database":"d"},"rules_count":0,)"
      R"("infrastructure_orchestrator":{"id":"o"}})");
  EXPECT_TRUE(listed.HasRulesCount());
  const std::string out = Json(listed);
  // The listing form does not declare the orchestrator, so the one in the input is dropped. The
  // plain connection response writes that key even when it was never given.
  EXPECT_EQ(out.find("infrastructure_orchestrator"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("auth_details":{"_type":"mongodb_basic_auth","database":"d"})"), std::string::npos);
  // The list of issues is required here, so it is written as null when the input has none.
  EXPECT_NE(out.find(R"("health_issues":null)"), std::string::npos);

  DatabaseConnectionSyncStatusResponse s;
  s.SetDescription("SYNC_IN_PROGRESS");
  EXPECT_EQ(Json(s), R"({"description":"SYNC_IN_PROGRESS"})");
  // Case counts here as well, and the empty text a fresh record writes for its authentication type
  // is not a valid one.
  EXPECT_FALSE(DatabaseConnectionSyncStatus("sync_in_progress").IsValid());
  EXPECT_FALSE(DatabaseAuthType("").IsValid());
}

TEST(DatabaseAuthRecordsTest, EmptyRecordsWriteTheirRequiredKeys) {
  // The create forms require the full login, the update forms only the type and user name, and the
  // response forms only the type. MongoDB adds the database, and MSSQL does not require a port.
  const std::pair<std::string, const char*> cases[] = {
      {Json(MariaDBBasicAuthCreate()), R"({"_type":"","host":"","password_jwe":"","port":0,"username":""})"},
      {Json(MySQLBasicAuthCreate()), R"({"_type":"","host":"","password_jwe":"","port":0,"username":""})"},
      {Json(MongoDBAuthCreate()),
       R"({"_type":"","database":"","host":"","password_jwe":"","port":0,"username":""})"},
      {Json(MSSQLBasicAuthCreate()), R"({"_type":"","host":"","password_jwe":"","username":""})"},
      {Json(MariaDBBasicAuthUpdate()), R"({"_type":"","username":""})"},
      {Json(MongoDBAuthUpdate()), R"({"_type":"","username":""})"},
      {Json(MSSQLBasicAuthUpdate()), R"({"_type":"","username":""})"},
      {Json(MySQLBasicAuthUpdate()), R"({"_type":"","username":""})"},
      {Json(MariaDBBasicAuthResponse()), R"({"_type":""})"},
      {Json(MongoDBAuthResponse()), R"({"_type":""})"},
      {Json(MSSQLBasicAuthResponse()), R"({"_type":""})"},
      {Json(MySQLBasicAuthResponse()), R"({"_type":""})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  MSSQLBasicAuthCreate m;
  // The port and instance name are optional for MSSQL, so setting them, even to 0 and an empty
  // text, is what brings the keys in.
  m.SetPort(0).SetInstanceName("");
  EXPECT_EQ(Json(m), R"({"_type":"","host":"","instance_name":"","password_jwe":"","port":0,"username":""})");
  MySQLBasicAuthUpdate u;
  // An empty password that was set is still sent, as "". To leave the password out of an update,
  // do not call the setter.
  u.SetPasswordJwe(EncryptedString{});
  EXPECT_EQ(Json(u), R"({"_type":"","password_jwe":"","username":""})");
  // Null leaves the port absent and the getter then returns 0, so only HasPort tells this from a
  // port that was given as 0.
  auto r = Read<MSSQLBasicAuthResponse>(R"({"port":null,"_type":"mssql_basic_auth"})");
  EXPECT_FALSE(r.HasPort());
  EXPECT_EQ(r.GetPort(), 0);
}

// The password travels as a JWE text; a record reads back what it writes.
TEST(DatabaseAuthRecordsTest, PasswordReadsBackFromItsOwnOutput) {
  MongoDBAuthCreate c;
  c.SetUsername("u").SetHost("db").SetPort(27017).SetDatabase("admin").SetType("mongodb_basic_auth");
  // The payload is itself JSON text, with quotes and a < sign, so that it cannot be written
  // without escaping.
  c.SetPasswordJwe(EncryptedString{R"({"protected":"e30","ciphertext":"x<y"})"});
  const std::string out = Json(c);
  EXPECT_EQ(out,
            R"({"_type":"mongodb_basic_auth","database":"admin","host":"db",)"
            R"("password_jwe":"{\"protected\":\"e30\",\"ciphertext\":\"x\u003cy\"}","port":27017,"username":"u"})");
  auto back = Read<MongoDBAuthCreate>(out);
  // Reading has to undo both escapes, or the password text would no longer be the one that was
  // set.
  EXPECT_EQ(back.GetPasswordJwe().Payload, c.GetPasswordJwe().Payload);
  MariaDBBasicAuthUpdate bad;
  // The password must be a JSON string; a number fails the read.
  EXPECT_FALSE(Unmarshal(R"({"password_jwe":7})", bad).has_value());
}

}  // namespace
}  // namespace xrm
