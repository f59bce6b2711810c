// The create requests: database connections with their authentication union
// chosen by _type, workload connections, API keys with claims held by
// reference, and service users.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// The index and Unknown are checked together because they must agree: index 0 always goes with a
// filled Unknown, and a chosen member with an empty one.
TEST(CreateDatabaseConnectionAuthDetailsTest, ChoosesTheMemberByType) {
  struct Case {
    const char* in;
    std::size_t member;  // GetActualInstance index; 0: none
  };
  // Each kind answers to two texts, its schema name and a snake-case name. The last five rows show
  // that the match is case-sensitive and that a numeric, missing or empty _type still reads
  // without an error.
  const Case cases[] = {
      {R"({"_type":"MSSQLBasicAuthCreate","username":"u"})", 1},
      {R"({"_type":"mssql_basic_auth","username":"u"})", 1},
      {R"({"_type":"MariaDBBasicAuthCreate"})", 2},
      {R"({"_type":"mariadb_basic_auth"})", 2},
      {R"({"_type":"MongoDBAuthCreate","database":"d"})", 3},
      {R"({"_type":"mongodb_basic_auth","database":"d"})", 3},
      {R"({"_type":"mysql_basic_auth"})", 4},
      {R"({"_type":"MySQLBasicAuthCreate"})", 4},
      {R"({"_type":"oracledb_basic_auth","service_name":"s"})", 5},
      {R"({"_type":"OracleDBBasicAuthCreate"})", 5},
      {R"({"_type":"postgres_basic_auth"})", 6},
      {R"({"_type":"PostgresBasicAuthCreate"})", 6},
      {R"({"_type":"MONGODB_BASIC_AUTH","database":"d"})", 0},
      {R"({"_type":"mongodbauthcreate"})", 0},
      {R"({"_type":5,"username":"u"})", 0},
      {R"({"username":"u"})", 0},
      {R"({"_type":""})", 0},
  };
  for (const Case& c : cases) {
    CreateDatabaseConnectionRequestAuthDetails d;
    auto st = d.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(d.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(d.Unknown.has_value(), c.member == 0) << c.in;
    // Only unmatched input is compared as text. A chosen member also writes its own required keys,
    // so {"_type":"mysql_basic_auth"} would come back longer, with an empty host, port 0 and so
    // on.
    if (c.member == 0) {
      EXPECT_EQ(Json(d), c.in) << c.in;
    }
  }

  CreateDatabaseConnectionRequestAuthDetails mongo;
  // The keys stand in sorted order and include each one this kind requires, so the text written
  // can equal the text read.
  ASSERT_TRUE(mongo.UnmarshalJSON(
      R"({"_type":"mongodb_basic_auth","database":"admin","host":"db","password_jwe":"eyJ","port":27017,"username":"u"})"));
  EXPECT_EQ(Json(mongo),
            R"({"_type":"mongodb_basic_auth","database":"admin","host":"db","password_jwe":"eyJ",)"
            R"("port":27017,"username":"u"})");
}

TEST(CreateDatabaseConnectionAuthDetailsTest, Failures) {
  CreateDatabaseConnectionRequestAuthDetails d;
  // The type is known, so a quoted port is an error and does not fall back to Unknown. The message
  // names the union, then the member, then the field.
  auto st = d.UnmarshalJSON(R"({"_type":"postgres_basic_auth","port":"5432"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().Message(),
      "failed to unmarshal CreateDatabaseConnectionRequestAuthDetails as PostgresBasicAuthCreate: "
      "PostgresBasicAuthCreate.port: expected int32, found string");
  EXPECT_FALSE(d.PostgresBasicAuthCreate.has_value());

  // These are valid JSON but not objects, so there is no map to look _type up in. Unlike an
  // unknown _type, that is a failure.
  for (const char* bad : {"[]", R"("mssql")", "0"}) {
    CreateDatabaseConnectionRequestAuthDetails u;
    auto r = u.UnmarshalJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(),
              "failed to unmarshal JSON into map for the discriminator lookup");
  }

  // A member whose own _type was left empty writes it so, and reads back as
  // no member.
  CreateDatabaseConnectionRequestAuthDetails untagged;
  // Assigning the member directly bypasses UnmarshalJSON, and nothing derives _type from the
  // member that was filled.
  untagged.MySQLBasicAuthCreate = MySQLBasicAuthCreate();
  const std::string written = Json(untagged);
  EXPECT_TRUE(written.contains(R"("_type":"")")) << written;
  CreateDatabaseConnectionRequestAuthDetails back;
  ASSERT_TRUE(back.UnmarshalJSON(written).has_value());
  // The kind is lost on the way back because an empty _type matches no text. Code that builds a
  // request must call SetType itself, as the Postgres request further down does.
  EXPECT_EQ(back.GetActualInstance().index(), 0u);
  EXPECT_TRUE(back.Unknown.has_value());
}

TEST(CreateDatabaseConnectionRequestTest, NeedsAuthDetailsToBeWritten) {
  CreateDatabaseConnectionRequest r;
  // The map keeps the empty union as it is; only writing it fails.
  EXPECT_TRUE(r.ToMap().has_value());
  // The check looks for part of the message, which leaves room for text around the union's own
  // error.
  auto w = r.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Message().contains(
      "no data present in any oneOf schemas or Unknown; this should be unreachable"));

  CreateDatabaseConnectionRequestAuthDetails details;
  PostgresBasicAuthCreate pg;
  pg.SetType("postgres_basic_auth").SetHost("db").SetPort(5432).SetUsername("app");
  pg.SetPasswordJwe(EncryptedString{"eyJhbGciOi"});
  // The assignment copies pg, so it has to come after all of pg's setters.
  details.PostgresBasicAuthCreate = pg;
  r.SetName("orders").SetAuthType(DatabaseAuthType("postgres_basic_auth")).SetAuthDetails(details);
  // The orchestrator was never set but is required, so it appears with an empty id. The unset
  // description is left out.
  const char* want =
      R"({"auth_details":{"_type":"postgres_basic_auth","host":"db","password_jwe":"eyJhbGciOi",)"
      R"("port":5432,"username":"app"},"auth_type":"postgres_basic_auth",)"
      R"("infrastructure_orchestrator":{"id":""},"name":"orders"})";
  EXPECT_EQ(Json(r), want);
  // An empty text still counts as set, so the key appears.
  r.SetDescription("");
  EXPECT_TRUE(Json(r).contains(R"("description":"")"));

  auto read = Read<CreateDatabaseConnectionRequest>(want);
  EXPECT_EQ(read.GetAuthDetails().GetActualInstance().index(), 6u);
  EXPECT_EQ(read.GetAuthDetails().PostgresBasicAuthCreate->GetPasswordJwe().Payload, "eyJhbGciOi");
}

TEST(CreateWorkloadConnectionRequestTest, FreshAndFullRequests) {
  // These four keys are required and show their zero values; the configurations and the conditions
  // are optional and stay out.
  EXPECT_EQ(Json(CreateWorkloadConnectionRequest()),
            R"({"description":"","name":"","token_ttl_in_seconds":0,"type":""})");
  CreateWorkloadConnectionRequest r;
  r.SetName("ci").SetType(WorkloadConnectionType(WorkloadConnectionType::kAwsIam));
  // This is 2^32, one more than an unsigned 32-bit integer can hold, so a narrower field would not
  // give it back.
  r.SetTokenTtlInSeconds(4294967296);
  WorkloadConnectionAWSIAMConfig aws;
  aws.SetAccountId("123456789012");
  r.SetAwsIamConfig(aws);
  r.SetConditions({});
  EXPECT_EQ(Json(r),
            R"({"aws_iam_config":{"account_id":"123456789012"},"conditions":[],"description":"",)"
            R"("name":"ci","token_ttl_in_seconds":4294967296,"type":"AWS_IAM"})");
  // The getter of an unset configuration hands out a default record. HasJwtConfig is asked
  // afterwards to show that reading did not set it.
  EXPECT_EQ(r.GetJwtConfig().MarshalJSON().value(), Json(WorkloadConnectionJWTConfig()));
  EXPECT_FALSE(r.HasJwtConfig());
}

TEST(CreateWorkloadConnectionAPIKeyRequestTest, ClaimsHeldByReference) {
  CreateWorkloadConnectionAPIKeyRequest r;
  EXPECT_EQ(Json(r), R"({"name":""})");
  EXPECT_FALSE(r.HasClaims());
  // Claims have three states: absent, null and a map. Setting nullopt means null, which counts as
  // present and is written.
  r.SetClaims(std::nullopt);
  EXPECT_TRUE(r.HasClaims());
  EXPECT_TRUE(r.GetClaims().empty());
  EXPECT_EQ(Json(r), R"({"claims":null,"name":""})");
  r.SetClaims({});
  EXPECT_EQ(Json(r), R"({"claims":{},"name":""})");
  r.SetClaims({{"env", "prod"}, {"app", "ci"}});
  EXPECT_EQ(Json(r), R"({"claims":{"app":"ci","env":"prod"},"name":""})");

  auto read = Read<CreateWorkloadConnectionAPIKeyRequest>(R"({"name":"k","claims":{"a":"b"}})");
  ASSERT_TRUE(read.GetClaimsOk().second);
  EXPECT_EQ(read.GetClaims().at("a"), "b");
  // Reading null leaves the claims absent, so the null state set above does not survive being
  // written and read back.
  EXPECT_FALSE(Read<CreateWorkloadConnectionAPIKeyRequest>(R"({"claims":null})").HasClaims());
  CreateWorkloadConnectionAPIKeyRequest wrong;
  // Claim values must be strings; the number 1 fails the whole read.
  EXPECT_FALSE(Unmarshal(R"({"claims":{"a":1}})", wrong).has_value());

  EXPECT_EQ(Json(CreateServiceUserBody()), R"({"name":""})");
  EXPECT_EQ(
      Read<CreateSCIMServiceUserResponse>(R"({"service_user_name":"scim-1"})").GetServiceUserName(),
      "scim-1");
  EXPECT_EQ(Json(CreateSCIMServiceUserResponse()), R"({"service_user_name":""})");
}

}  // namespace
}  // namespace xrm
