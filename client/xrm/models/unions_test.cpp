// The unions of access-method details, database update details and
// attribute values, and the access-method conversion the secret relay uses.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Each row is read into a fresh union and written back, so the table fixes which member `_type`
// selects and what survives a round trip. A typed member writes the fields it knows; the unmatched
// rows keep their whole object.
TEST(UserAccessMethodDetailsTest, ChoosesTheMemberByType) {
  struct Case {
    const char* in;
    std::size_t member;  // GetActualInstance index; 0: none
    const char* out;
  };
  // Tag and schema name both work: `UserAccessMethodSecretDetails` selects member 3. A typed
  // member drops keys it does not know (`extra`) and writes missing fields as zero values, so a
  // bare `service_account` gains an empty `account_id` and null `privileges`. Matching is exact:
  // `Secret` with a capital, `secret ` with a trailing space, a number, a null or no tag at all
  // land in Unknown, where keys come back sorted.
  const Case cases[] = {
      {R"({"_type":"unknown","server_id":"s"})", 4, R"({"_type":"unknown","server_id":"s"})"},
      {R"({"_type":"UserAccessMethodSecretDetails","secret_id":"x"})", 3,
       R"({"_type":"UserAccessMethodSecretDetails","secret_id":"x"})"},
      {R"({"_type":"database_account","account_id":"a","privileges":[],"extra":1})", 2,
       R"({"_type":"database_account","account_id":"a","privileges":[]})"},
      {R"({"_type":"service_account"})", 5,
       R"({"_type":"service_account","account_id":"","privileges":null})"},
      {R"({"_type":"active_directory_account","account_id":"ad"})", 1,
       R"({"_type":"active_directory_account","account_id":"ad","privileges":null})"},
      {R"({"_type":"Secret","b":1,"a":[2]})", 0, R"({"_type":"Secret","a":[2],"b":1})"},
      {R"({"_type":"secret ","z":true})", 0, R"({"_type":"secret ","z":true})"},
      {R"({"_type":3})", 0, R"({"_type":3})"},
      {R"({"_type":null})", 0, R"({"_type":null})"},
      {R"({"k":"v"})", 0, R"({"k":"v"})"},
      {"{}", 0, "{}"},
  };
  for (const Case& c : cases) {
    UserAccessMethodDetails d;
    auto st = d.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(d.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(Json(d), c.out) << c.in;
    // Index 0 alone does not tell a kept raw object from a union holding nothing, so Unknown is
    // checked beside it. With a typed member selected, Unknown must be empty.
    if (c.member == 0) {
      EXPECT_TRUE(d.Unknown.has_value()) << c.in;
    } else {
      EXPECT_FALSE(d.Unknown.has_value()) << c.in;
    }
  }
}

TEST(UserAccessMethodDetailsTest, Failures) {
  struct Case {
    const char* in;
    const char* error;
  };
  // A recognised tag is binding: when `path` has the wrong kind, the member's error is reported
  // and the object does not fall back to Unknown. Text that is valid JSON but no object fails
  // earlier, at the lookup of the tag.
  const Case cases[] = {
      {R"({"_type":"secret","path":"p"})",
       "failed to unmarshal UserAccessMethodDetails as UserAccessMethodSecretDetails: "
       "UserAccessMethodSecretDetails.path: expected list<SecretPath>, found string"},
      {"[]", "failed to unmarshal JSON into map for the discriminator lookup"},
      {"\"text\"", "failed to unmarshal JSON into map for the discriminator lookup"},
      {"5", "failed to unmarshal JSON into map for the discriminator lookup"},
  };
  for (const Case& c : cases) {
    UserAccessMethodDetails d;
    auto st = d.UnmarshalJSON(c.in);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.error) << c.in;
    // After a failed read the union must hold no member, so a caller that ignores the error finds
    // no half-read value.
    EXPECT_EQ(d.GetActualInstance().index(), 0u);
  }
  UserAccessMethodDetails trailing;
  auto st = trailing.UnmarshalJSON(R"({"_type":"secret"} {})");
  ASSERT_FALSE(st.has_value());
  // A search by rfind limited to position 0 is a starts-with test. The prefix shows that the tag
  // was found and the failure came from reading the member; the parser's own wording after it is
  // left open.
  EXPECT_EQ(
      st.error().Message().rfind(
          "failed to unmarshal UserAccessMethodDetails as UserAccessMethodSecretDetails: ", 0),
      0u);
  // JSON null reads without error but selects nothing, so the failure shows up at the write
  // instead.
  UserAccessMethodDetails null_read;
  ASSERT_TRUE(null_read.UnmarshalJSON("null"));
  auto w = null_read.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "no data present in any oneOf schemas or Unknown; this should be unreachable");
}

// The conversion goes through text: one record is marshalled and the other reads that text.
// Whatever the first does not write is lost to the second.
TEST(UserAccessMethodTest, ConvertsIntoTheFormWithRuleIds) {
  const char* in =
      R"({"identity":"alice","access_credential":"password","brokered":true,"server_host_name":"h",)"
      R"("user_access_type":"t","resource_status":"ok","sudo_display_name":"s",)"
      R"("details":{"_type":"brand_new_kind","x":{"b":1,"a":2}},"conditionals":[{"type":"later","expires_after_seconds":9223372036854775807}],)"
      R"("current_user_checkout_expires_at":"2024-05-06T07:08:09.500-03:00","sudo_command_bundles":[{"sudo_id":"b","id":"x"}]})";
  UserAccessMethod m;
  ASSERT_TRUE(Unmarshal(in, m));
  auto text = m.MarshalJSON().value();
  UserAccessMethodWithRuleIds w;
  ASSERT_TRUE(Unmarshal(text, w));
  // Values that could change on the way: the largest int64 stays exact, the fraction `.500`
  // shortens to `.5` with its -03:00 offset kept, and the unknown details kind keeps its nested
  // object with sorted keys. The bundle's `id` is dropped, and `rule_ids`, absent from the input,
  // is written as null.
  EXPECT_EQ(
      Json(w),
      R"({"access_credential":"password","brokered":true,"conditionals":[{"expires_after_seconds":)"
      R"(9223372036854775807,"type":"later"}],"current_user_checkout_expires_at":"2024-05-06T07:08:09.5-03:00",)"
      R"("details":{"_type":"brand_new_kind","x":{"a":2,"b":1}},"identity":"alice","resource_status":"ok",)"
      R"("rule_ids":null,"server_host_name":"h","sudo_command_bundles":[{"ent_type":"","sudo_group_name":"",)"
      R"("sudo_id":"b","sudo_login_username":"","sudo_name":"","sudo_noexec":false,"sudo_nopasswd":false,)"
      R"("sudo_runas":"","sudo_setenv":false}],"sudo_display_name":"s",)"
      R"("user_access_type":"t"})");
  // An unlisted enumeration text is carried through unchanged, yet reports itself as not valid.
  EXPECT_FALSE(w.GetConditionals()[0].GetType().IsValid());

  // An empty list is a value and must arrive as `[]`, not as the null an absent list gives. A null
  // `details` counts as not set, which is why this record can be written at all.
  UserAccessMethod empty_rules;
  ASSERT_TRUE(Unmarshal(R"({"rule_ids":[],"details":null})", empty_rules));
  EXPECT_TRUE(empty_rules.HasRuleIds());
  EXPECT_FALSE(empty_rules.HasDetails());
  UserAccessMethodWithRuleIds converted;
  ASSERT_TRUE(Unmarshal(Json(empty_rules), converted));
  EXPECT_NE(Json(converted).find(R"("rule_ids":[])"), std::string::npos);

  // Details that are set but hold no member make the write of the whole record fail, unlike
  // details left unset.
  UserAccessMethod unwritable;
  unwritable.SetDetails(UserAccessMethodDetails());
  EXPECT_FALSE(unwritable.MarshalJSON().has_value());
}

// `auth_type` says `mysql_basic_auth` in each row while the chosen member differs, so the member
// follows `_type` inside the details and not the sibling field.
TEST(UpdateDatabaseConnectionRequestTest, AuthDetailsUnion) {
  struct Case {
    const char* details;
    std::size_t member;
  };
  const Case cases[] = {
      {R"({"_type":"mssql_basic_auth","username":"u"})", 1},
      {R"({"_type":"MSSQLBasicAuthUpdate","username":"u"})", 1},
      {R"({"_type":"mongodb_basic_auth","username":"u"})", 3},
      {R"({"_type":"postgres_basic_auth","username":"u"})", 6},
      {R"({"_type":"Postgres_basic_auth","username":"u"})", 0},
      {R"({"_type":1,"username":"u"})", 0},
  };
  for (const Case& c : cases) {
    UpdateDatabaseConnectionRequest r;
    auto st = Unmarshal(
        std::string(R"({"auth_type":"mysql_basic_auth","auth_details":)") + c.details + "}", r);
    ASSERT_TRUE(st.has_value()) << c.details << ": " << st.error().Message();
    EXPECT_EQ(r.AuthDetails.GetActualInstance().index(), c.member) << c.details;
    // The orchestrator object is written with an empty id even though the input never had one.
    EXPECT_NE(Json(r).find(R"("infrastructure_orchestrator":{"id":""})"), std::string::npos);
  }
  // The details are read from null without complaint, but this request cannot be written without a
  // member. A default-constructed request fails for the same reason.
  UpdateDatabaseConnectionRequest null_details;
  ASSERT_TRUE(Unmarshal(R"({"auth_details":null})", null_details));
  auto w = null_details.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "no data present in any oneOf schemas or Unknown; this should be unreachable");
  EXPECT_FALSE(UpdateDatabaseConnectionRequest().MarshalJSON().has_value());
  // A port given as text is not converted to a number; the error names the member and the field.
  UpdateDatabaseConnectionRequest bad;
  auto st = Unmarshal(R"({"auth_details":{"_type":"oracledb_basic_auth","port":"1521"}})", bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().Message(),
      "failed to unmarshal UpdateDatabaseConnectionRequestAuthDetails as OracleDBBasicAuthUpdate: "
      "OracleDBBasicAuthUpdate.port: expected int32, found string");
  EXPECT_FALSE(Unmarshal(R"({"auth_details":[]})", bad).has_value());
}

// This union has no tag, so the outcome depends on how many members accept the value: exactly one
// is needed, none or several is an error.
TEST(AttributeValueTest, IntegerOrTextByTrial) {
  struct Case {
    const char* value;
    const char* error;  // empty: read
    const char* out;
  };
  // Quoted digits stay text. Null is accepted by more than one member and is therefore refused as
  // ambiguous. 2147483648 is one above the largest int32 and fails like 7.5 does, without being
  // cut or rounded.
  const Case cases[] = {
      {"1000", "", R"({"attribute_name":"unix_uid","attribute_value":1000})"},
      {"\"1000\"", "", R"({"attribute_name":"unix_uid","attribute_value":"1000"})"},
      {R"({"b":1,"a":"x"})", "",
       R"({"attribute_name":"unix_uid","attribute_value":{"a":"x","b":1}})"},
      {"null", "data matches more than one schema in oneOf(TeamUserAttributeAttributeValue)", ""},
      {"7.5", "data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)", ""},
      {"true", "data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)", ""},
      {"2147483648", "data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)", ""},
  };
  for (const Case& c : cases) {
    UpdateAttribute a;
    auto st = Unmarshal(
        std::string(R"({"attribute_name":"unix_uid","attribute_value":)") + c.value + "}", a);
    // The first character is tested: an empty error text begins with the terminator, so the row
    // expects a successful read.
    if (*c.error) {
      ASSERT_FALSE(st.has_value()) << c.value;
      EXPECT_EQ(st.error().Message(), c.error) << c.value;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.value << ": " << st.error().Message();
    EXPECT_EQ(Json(a), c.out) << c.value;
  }
  UpdateGroupAttribute g;
  auto st = Unmarshal(R"({"attribute_value":null})", g);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "data matches more than one schema in oneOf(TeamGroupAttributeAttributeValue)");
  auto w = UpdateAttribute().MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "no data present in any oneOf schemas or Unknown; this should be unreachable");
  // Assigning the field is enough to select the member; the active instance is worked out from the
  // fields when asked for.
  TeamUserAttributeAttributeValue v;
  v.Int32 = 5;
  ASSERT_EQ(v.GetActualInstance().index(), 1u);
  EXPECT_EQ(*std::get<1>(v.GetActualInstance()), 5);
}

}  // namespace
}  // namespace xrm
