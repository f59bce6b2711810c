// Servers, the server agent's exchanges, server and service accounts, SSH
// and sudo, teams and the 401/503 bodies: the places where a description
// slip would still round-trip (kinds that decide what an empty record
// writes, discriminator texts that are not the member names, trial members,
// nullable required lists, camelCase keys, copied field sets).
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Text a oneOf union gives as its error when it is written while holding neither a member nor an
// Unknown value. The tests compare the whole message, even where the union sits inside another
// record, so they also hold the enclosing records to passing the error up with no prefix of their
// own.
constexpr std::string_view kNothingToWrite =
    "no data present in any oneOf schemas or Unknown; this should be unreachable";

// Reading "{}" and writing it back shows which keys are required: they come out with zero values,
// while optional ones such as cloud_provider and instance_details stay away. A text becomes "", a
// flag false and a time the first instant of year 1 in UTC; a list or map that was never set
// becomes null, not [] or {}. The comparison is of whole strings, so it also fixes the sorted key
// order.
TEST(ServerTest, EmptyServerWritesItsRequiredKeys) {
  EXPECT_EQ(RoundTrip<Server>("{}"),
            R"({"access_address":"","alt_names":null,"bastion":"","canonical_name":"",)"
            R"("deleted_at":"0001-01-01T00:00:00Z","hostname":"","id":"","labels":null,)"
            R"("last_seen":"0001-01-01T00:00:00Z","managed":false,"os":"","os_type":"",)"
            R"("project_name":"","qdxd_version":"","registered_at":"0001-01-01T00:00:00Z",)"
            R"("services":null,"ssh_host_keys":null,"state":"","team_name":""})");
  // The empty token object counts as given and is written as {}, while the three other keys are
  // filled in with zero values.
  EXPECT_EQ(RoundTrip<ServerEnrollmentToken>(R"({"description":"d","token":{}})"),
            R"({"created_by_user":"","description":"d","id":"",)"
            R"("issued_at":"0001-01-01T00:00:00Z","token":{}})");
  // Presence is kept apart from the value: a port that was never set is left out, but one set to 0
  // is written as 0.
  EXPECT_EQ(Json(ServerListener().SetType("ssh")), R"({"type":"ssh"})");
  EXPECT_EQ(Json(ServerListener().SetType("ssh").SetPort(0)), R"({"port":0,"type":"ssh"})");
}

// A nullable optional field has three states, which the test walks through on one record: null, a
// value, and unset. Null counts as present, so Has is true although the getter can give only an
// empty text, and the key is written as null. Only Unset removes the key.
TEST(ServerTest, CloudProviderIsNullableAndUnchecked) {
  Server s;
  ASSERT_TRUE(Unmarshal(R"({"cloud_provider":null})", s));
  EXPECT_TRUE(s.HasCloudProvider());
  EXPECT_EQ(s.GetCloudProvider(), CloudProviderType(""));
  EXPECT_NE(Json(s).find(R"("cloud_provider":null)"), std::string::npos);
  // The second read replaces the null held from the first. A text outside the known values is
  // neither refused nor changed; IsValid is the one place where it shows.
  ASSERT_TRUE(Unmarshal(R"({"cloud_provider":"oracle"})", s));
  EXPECT_FALSE(s.GetCloudProvider().IsValid());
  EXPECT_NE(Json(s).find(R"("cloud_provider":"oracle")"), std::string::npos);
  s.UnsetCloudProvider();
  EXPECT_EQ(Json(s).find("cloud_provider"), std::string::npos);
}

// The instance union compares only the lower-case provider texts, never the
// member names, and the member keeps the discriminator in its own _type.
TEST(ServerInstanceDetailsTest, ChoosesByProviderText) {
  // One row per input: the text read, the index the variant must have afterwards, and the exact
  // text written back.
  struct Case {
    const char* in;
    std::size_t member;  // 0: Unknown
    const char* out;
  };
  // A chosen member keeps its declared keys only, so the first row loses "extra" and gains
  // availability_zone and instance_id as empty texts. A row that ends in Unknown is written back
  // just as it was read, with nothing dropped or filled in. That holds for a provider text of
  // another case, for an unlisted provider and for an object with no _type at all; none of these
  // is an error.
  const Case cases[] = {
      {R"({"_type":"aws","account_id":"1","extra":true})", 1,
       R"({"_type":"aws","account_id":"1","availability_zone":"","instance_id":""})"},
      {R"({"_type":"gce","zone_id":"z"})", 2,
       R"({"_type":"gce","instance_id":"","project_id":"","zone_id":"z"})"},
      {R"({"_type":"Aws","account_id":"1"})", 0, R"({"_type":"Aws","account_id":"1"})"},
      {R"({"_type":"Gce"})", 0, R"({"_type":"Gce"})"},
      {R"({"_type":"GCE"})", 0, R"({"_type":"GCE"})"},
      {R"({"_type":"azure"})", 0, R"({"_type":"azure"})"},
      {R"({"instance_id":"i"})", 0, R"({"instance_id":"i"})"},
  };
  // A new union for each row keeps a member chosen by one row from showing up in the next. The
  // Unknown field is checked beside the index because both describe the same state and have to
  // agree.
  for (const Case& c : cases) {
    ServerInstanceDetails u;
    auto st = u.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(u.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(u.Unknown.has_value(), c.member == 0) << c.in;
    EXPECT_EQ(Json(u), c.out) << c.in;
  }
  ServerInstanceDetails aws;
  ASSERT_TRUE(aws.UnmarshalJSON(R"({"_type":"aws"})"));
  EXPECT_EQ(aws.Aws->GetType(), "aws");
}

// Once _type has picked a member, a bad value inside it is an error and does not fall back to
// Unknown: here instance_id is a number where a text is needed. A result of 0 from rfind with
// start 0 means "begins with", so the decoder's own words after the prefix are left open.
TEST(ServerInstanceDetailsTest, FailuresReachTheServer) {
  EXPECT_EQ(ReadError<Server>(R"({"instance_details":{"_type":"gce","instance_id":7}})")
                .rfind("failed to unmarshal ServerInstanceDetails as Gce: ", 0),
            0u);
  // An array has no keys to look up, so the read fails before any member is considered, and the
  // message names no member.
  EXPECT_EQ(ReadError<Server>(R"({"instance_details":["aws"]})"),
            "failed to unmarshal JSON into map for the discriminator lookup");
  Server s;
  // Null leaves this field unset, unlike cloud_provider, where null counts as present. Setting a
  // default union is different again: the field is then present but has nothing to write, and that
  // makes the write of the whole server fail.
  ASSERT_TRUE(Unmarshal(R"({"instance_details":null})", s));
  EXPECT_FALSE(s.HasInstanceDetails());
  s.SetInstanceDetails(ServerInstanceDetails());
  EXPECT_EQ(WriteError(s), kNothingToWrite);
}

// A formatted password is a crypt entry or an envelope; an object counts
// as a member only when it holds every key that member requires.
TEST(FormattedPasswordTest, ChoosesTheMemberWhoseKeysAreThere) {
  // Same layout as the table for the instance union, but here the keys present decide the member,
  // since there is no discriminator.
  struct Case {
    const char* in;
    std::size_t member;  // 0: Unknown
    const char* out;
  };
  // The third row has crypt_entry and a stray edk. The envelope lacks two of its keys and drops
  // out, so the crypt entry wins and edk is lost, its wrong type never mattering. In the fourth
  // row crypt_entry is a number, so the crypt entry does not fit either, and the object is kept
  // whole in Unknown. Even "{}" goes there and is not an error.
  const Case cases[] = {
      {R"({"crypt_entry":"$6$x"})", 1, R"({"crypt_entry":"$6$x"})"},
      {R"({"envelope_format_type":"t","edk":"k","encrypted_secret":"s"})", 2,
       R"({"edk":"k","encrypted_secret":"s","envelope_format_type":"t"})"},
      {R"({"crypt_entry":"c","edk":5})", 1, R"({"crypt_entry":"c"})"},
      {R"({"crypt_entry":1,"edk":2})", 0, R"({"crypt_entry":1,"edk":2})"},
      {R"({"edk":"k"})", 0, R"({"edk":"k"})"},
      {"{}", 0, "{}"},
  };
  for (const Case& c : cases) {
    ServerAccountPasswordFormattedPassword u;
    auto st = u.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(u.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(Json(u), c.out) << c.in;
  }
  const char* both = R"({"crypt_entry":"c","envelope_format_type":"t","edk":"k","encrypted_secret":"s"})";
  // An object holding all four keys fits both members, and so does null. The union refuses to
  // choose and reports an error, and the last check shows that neither member is left set from the
  // attempts.
  for (const char* in : {both, "null"}) {
    ServerAccountPasswordFormattedPassword u;
    auto st = u.UnmarshalJSON(in);
    ASSERT_FALSE(st.has_value()) << in;
    EXPECT_EQ(st.error().Message(),
              "data matches more than one schema in oneOf(ServerAccountPasswordFormattedPassword)");
    EXPECT_FALSE(u.CryptFormattedPassword || u.EnvelopeFormattedPassword);
  }
  // Unknown takes objects only. An array, a text, a number or a flag fits no member and ends in an
  // error, whereas an object that fits no member is kept.
  for (const char* in : {"[]", "\"c\"", "3", "true"}) {
    ServerAccountPasswordFormattedPassword u;
    auto st = u.UnmarshalJSON(in);
    ASSERT_FALSE(st.has_value()) << in;
    EXPECT_EQ(st.error().Message(),
              "data failed to match schemas in oneOf(ServerAccountPasswordFormattedPassword)");
  }
}

// A policy's password may be null, and the formatted password inside it is a union that has to
// hold something before it can be written. The test covers both sides: a null that reads and
// writes well, and empty unions that fail on write.
TEST(ServerAccountStateTest, PoliciesWithNullableOrUnwritablePasswords) {
  ServerAccountStateResponse r;
  ASSERT_TRUE(Unmarshal(R"({"server_account_policies":[{"username":"u","password":null}]})", r));
  // The reference points into the list held by r, so r must outlive it and the list must not be
  // replaced while it is in use. Taking the first entry relies on the read above having filled the
  // list.
  const ServerAccountPolicy& p = (*r.ServerAccountPolicies)[0];
  EXPECT_TRUE(p.HasPassword());
  // HasPassword is true for a null, so code that needs the password itself has to test this
  // pointer before using it.
  EXPECT_EQ(p.GetPasswordOk().first, nullptr);
  EXPECT_EQ(Json(r), R"({"server_account_policies":[{"account_id":"","password":null,)"
                     R"("password_id":"","password_unmanaged":false,"username":"u"}]})");
  // The same missing input gives two results: the response requires its list and writes null,
  // while the request has only optional keys and writes an empty object.
  EXPECT_EQ(RoundTrip<ServerAccountStateResponse>("{}"), R"({"server_account_policies":null})");
  EXPECT_EQ(RoundTrip<ServerAccountStateRequest>("{}"), "{}");

  // The null formatted password matches both members. Its message comes up through the password,
  // the policy and the list unchanged, which is why the whole text can be compared.
  EXPECT_EQ(ReadError<ServerAccountStateResponse>(
                R"({"server_account_policies":[{"password":{"formatted_password":null}}]})"),
            "data matches more than one schema in oneOf(ServerAccountPasswordFormattedPassword)");
  // Setting the format alone does not fill the required union beside it, so the policy can be
  // built but not written.
  ServerAccountPolicy unwritable;
  unwritable.SetPassword(ServerAccountPolicyPassword().SetPasswordFormat("crypt"));
  EXPECT_EQ(WriteError(unwritable), kNothingToWrite);
  // The options are a union too. Once set, even to an empty one, the field is written, and the
  // write fails; left unset, as in the round trip above, it does no harm.
  ServerAccountStateRequest empty_options;
  empty_options.SetRevealFormatOptions(RevealFormatOptions());
  EXPECT_EQ(WriteError(empty_options), kNothingToWrite);

  // After reading null the wrapper is set but points to nothing, so IsSet alone does not promise a
  // value.
  NullableServerAccountPolicyPassword w;
  ASSERT_TRUE(w.UnmarshalJSON("null"));
  EXPECT_TRUE(w.IsSet());
  EXPECT_EQ(w.Get(), nullptr);
}

TEST(ServerAgentTest, EventsSyncAndCapabilities) {
  // An event with only its type set still writes details as an empty object and time as the zero
  // time, since both are required.
  ServerEventBatchRequest b;
  b.SetEvents(std::vector<ServerEvent>{ServerEvent().SetType("login")});
  EXPECT_EQ(Json(b), R"({"events":[{"details":{},"time":"0001-01-01T00:00:00Z","type":"login"}]})");

  // Users, groups and entitlements are left out when absent, never null;
  // trusts and options are written always.
  EXPECT_EQ(RoundTrip<ServerSyncResponse>(R"({"users":[],"trusts":[]})"),
            R"({"options":null,"trusts":[],"users":[]})");
  // The same null is treated in two ways: for users it means absent and the key goes away, for
  // trusts it is what an unset required list writes anyway.
  EXPECT_EQ(RoundTrip<ServerSyncResponse>(R"({"users":null,"trusts":null})"),
            R"({"options":null,"trusts":null})");
  // The second part of an Ok getter tells whether an optional field is present. For the required
  // trusts it is true even though the input had no such key, so there it says nothing about what
  // was read.
  ServerSyncResponse sync;
  ASSERT_TRUE(Unmarshal(R"({"users":[]})", sync));
  EXPECT_TRUE(sync.GetUsersOk().second);
  EXPECT_FALSE(sync.GetGroupsOk().second);
  EXPECT_TRUE(sync.GetTrustsOk().second);

  // Attribute values are lists of mixed types, and one may be null. The sample comes back byte for
  // byte, which shows that 1.5 stays a number and that the null entry stays in the map.
  const char* object = R"({"attributes":{"k":[1.5,"x"],"n":null},"id":"u1"})";
  EXPECT_EQ(RoundTrip<ServerSyncObject>(object), object);
  EXPECT_EQ(RoundTrip<ServerSyncObject>("{}"), R"({"attributes":null,"id":""})");

  // Version is optional: left out when never set, written when set to an empty text.
  EXPECT_EQ(Json(ServerSyncRequest().SetProtocol("v2")), R"({"protocol":"v2"})");
  EXPECT_EQ(Json(ServerSyncRequest().SetProtocol("v2").SetVersion("")),
            R"({"protocol":"v2","version":""})");
  EXPECT_EQ(RoundTrip<ServerCapabilitiesResponse>("{}"), R"({"capabilities":null})");
  // Values inside the maps are type-checked too: a text is refused as a capability and a number as
  // an option. Only the presence of an error is tested, so the decoder may word it freely.
  EXPECT_FALSE(ReadError<ServerCapabilitiesResponse>(R"({"capabilities":{"a":"yes"}})").empty());
  EXPECT_FALSE(ReadError<ServerSyncResponse>(R"({"options":{"a":1}})").empty());
}

// Server-account requests hold the access method without rule ids, so an
// absent list is left out; service-account requests write it as null.
TEST(AccountRequestsTest, AccessMethodFormDecidesRuleIds) {
  // A default request writes its access method in full. Comparing the whole text is what proves
  // that rule_ids is missing; a search could only show that something is there.
  const std::string server = Json(ServerAccountsRotatePasswordRequest());
  EXPECT_EQ(server,
            R"({"user_access_method":{"access_credential":"","brokered":false,"identity":"",)"
            R"("resource_status":"","server_host_name":"","sudo_display_name":"","user_access_type":""}})");
  // The service form has to show the null itself, so looking for that one pair is enough.
  const std::string service = Json(ServiceAccountsRotateCredentialsRequest());
  EXPECT_NE(service.find(R"("rule_ids":null)"), std::string::npos);
  // The key comes out as an empty object, not null. Only the start of the text is compared, since
  // the access method that follows is covered above; the next check does the same for
  // password_jwe.
  EXPECT_EQ(Json(ServerAccountsRevealCredentialsRequest()).rfind(R"({"public_key":{},"user_access_method":{)", 0),
            0u);
  EXPECT_EQ(Json(ServiceAccountsUpdateCredentialsRequest()).rfind(R"({"password_jwe":"","user_access_method":{)", 0),
            0u);
  EXPECT_EQ(RoundTrip<ServerAccounts>(R"({"login":"root"})"), R"({"login":"root"})");
  // The discriminator is kept as it was read, and the two required texts are filled in beside it.
  EXPECT_EQ(RoundTrip<ServerAccountCheckedOutResourceDetails>(R"({"_type":"server_account_password_login"})"),
            R"({"_type":"server_account_password_login","hostname":"","server_id":""})");
  // An empty list that was read stays an empty list and is not taken for an absent one.
  EXPECT_EQ(RoundTrip<ServerAccountDiscoverySettings>(R"({"include_conditions":[]})"),
            R"({"include_conditions":[]})");
  EXPECT_FALSE(ServerAccountDiscoveryMatcher("equals").IsValid());
  EXPECT_TRUE(ServerAccountUserAccessMethodAction("reveal_credentials").IsValid());
}

TEST(ServiceAccountPrivilegeValueTest, FourTextsTwoMembers) {
  // One row per input, with the expected index and output, as in the other union tables.
  struct Case {
    const char* in;
    std::size_t member;  // 0: Unknown
    const char* out;
  };
  // Each member answers to two texts, a snake-case one and its own type name. The text that was
  // read is written back, so the long form is not turned into the short one. Other texts go to
  // Unknown unchanged, including a known one in upper case. A number as _type is treated in the
  // same way and is not an error. A member whose flag is missing gets false, and undeclared keys
  // such as x are dropped.
  const Case cases[] = {
      {R"({"_type":"reveal_password","reveal_password":true})", 1,
       R"({"_type":"reveal_password","reveal_password":true})"},
      {R"({"_type":"SecurityPolicyRevealPasswordPrivilege"})", 1,
       R"({"_type":"SecurityPolicyRevealPasswordPrivilege","reveal_password":false})"},
      {R"({"_type":"update_password","x":1})", 2, R"({"_type":"update_password","update_password":false})"},
      {R"({"_type":"SecurityPolicyUpdatePasswordPrivilege"})", 2,
       R"({"_type":"SecurityPolicyUpdatePasswordPrivilege","update_password":false})"},
      {R"({"_type":"rotate_password","rotate_password":true})", 0,
       R"({"_type":"rotate_password","rotate_password":true})"},
      {R"({"_type":"REVEAL_PASSWORD"})", 0, R"({"_type":"REVEAL_PASSWORD"})"},
      {R"({"_type":4})", 0, R"({"_type":4})"},
  };
  for (const Case& c : cases) {
    ServiceAccountPrivilegeContainerPrivilegeValue u;
    auto st = u.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(u.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(Json(u), c.out) << c.in;
  }
  // A known _type with a bad flag is an error that names the member it was read as. The union is
  // looked at again afterwards: index 0 shows that the half-read member was not left in it.
  ServiceAccountPrivilegeContainerPrivilegeValue bad;
  auto st = bad.UnmarshalJSON(R"({"_type":"reveal_password","reveal_password":"yes"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("failed to unmarshal ServiceAccountPrivilegeContainerPrivilegeValue as "
                                       "SecurityPolicyRevealPasswordPrivilege: ",
                                       0),
            0u);
  EXPECT_EQ(bad.GetActualInstance().index(), 0u);
}

// These keys are camel-case, so a snake-case spelling here would be lost on reading without an
// error. The records around the account, such as the end-user view, use snake-case keys like
// checkout_details.
TEST(ServiceAccountTest, CamelCaseKeysAndEndUserView) {
  ServiceAccount a;
  a.SetName("n").SetAccountType(ServiceAccountType("APP_ACCOUNT"));
  EXPECT_EQ(Json(a), R"({"accountType":"APP_ACCOUNT","name":"n"})");
  // The null lastUpdated is dropped as absent, the empty ownerGroupIds is kept, and the two
  // required texts are filled in.
  EXPECT_EQ(RoundTrip<ServiceAccount>(R"({"statusDetail":"ROTATING","ownerGroupIds":[],"lastUpdated":null})"),
            R"({"accountType":"","name":"","ownerGroupIds":[],"statusDetail":"ROTATING"})");
  EXPECT_EQ(RoundTrip<ServiceAccountDetailsBrenvoUserAccountSub>("{}"), R"({"brenvoUserId":""})");
  // An update has to tell "no owners" from "owners not mentioned", so a list that was set is
  // written even when it is empty.
  EXPECT_EQ(Json(ServiceAccountForUpdate().SetOwnerUserIds(std::vector<std::string>{})),
            R"({"ownerUserIds":[]})");
  // The account is required and shows as {} by default. The checkout details are optional and show
  // only once set, and then with their own required flag.
  EXPECT_EQ(Json(ServiceAccountEndUser()), R"({"account":{}})");
  EXPECT_EQ(Json(ServiceAccountEndUser().SetCheckoutDetails(ServiceAccountCheckoutDetails())),
            R"({"account":{},"checkout_details":{"checkout_enabled":false}})");
  EXPECT_EQ(RoundTrip<ServiceAccountSettingNameObject>("{}"), R"({"id":""})");
  // Known values are compared by exact text, so lower case does not pass.
  EXPECT_FALSE(ServiceAccountStatusDetail("rotating").IsValid());
  EXPECT_TRUE(ServiceAccountStatusDetail("ROTATION_PENDING").IsValid());
  // Pins the number of known values; a change to the list needs a change here.
  EXPECT_EQ(std::size(ServiceAccountStatusDetail::KnownValues), 11u);
}

TEST(ServiceUserKeysTest, SecretCopyEncryptedPasswordAndStaging) {
  // The two key records carry the same fields, apart from the secret. Reading the same input into
  // both would show a field that was missed or given another kind in one of them. The secret is
  // required, so it is written even when empty.
  EXPECT_EQ(RoundTrip<ServiceUserKey>(R"({"id":"k"})"),
            R"({"expires_at":"0001-01-01T00:00:00Z","id":"k","issued_at":"0001-01-01T00:00:00Z",)"
            R"("last_used":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(RoundTrip<ServiceUserKeyWithSecret>(R"({"id":"k"})"),
            R"({"expires_at":"0001-01-01T00:00:00Z","id":"k","issued_at":"0001-01-01T00:00:00Z",)"
            R"("last_used":"0001-01-01T00:00:00Z","secret":""})");

  // An encrypted password that was never set is written as an empty text, not as null or an
  // object.
  SetResourcePasswordRequest r;
  r.SetResourceId("a").SetResourceType(SetResourcePasswordResourceType("db_password"));
  EXPECT_EQ(Json(r), R"({"password_jwe":"","resource_id":"a","resource_type":"db_password"})");
  r.SetPasswordJwe(EncryptedString{R"({"protected":"p<"})"});
  EXPECT_EQ(Json(r), R"({"password_jwe":"{\"protected\":\"p\u003c\"}","resource_id":"a",)"
                     R"("resource_type":"db_password"})");
  // The type was written above without complaint; a caller who cares whether it is known has to
  // ask IsValid.
  EXPECT_FALSE(r.GetResourceType().IsValid());
  EXPECT_TRUE(SetResourcePasswordResourceType("xrm_ad_account_password_login").IsValid());

  EXPECT_EQ(RoundTrip<StagedServiceAccount>("{}"), "{}");
  StagedServiceAccount s;
  // False is a value like others: once set it counts as present and is written, while the empty
  // record above writes nothing.
  s.SetLcmSyncPossible(false);
  EXPECT_TRUE(s.HasLcmSyncPossible());
  EXPECT_EQ(Json(s), R"({"lcm_sync_possible":false})");
  EXPECT_EQ(RoundTrip<StagedServiceAccount>(R"({"account_type":"ROBOT"})"), R"({"account_type":"ROBOT"})");
}

TEST(SshAndSudoTest, KindsDecideWhatEmptyRecordsWrite) {
  // Required keys come in two kinds here. Plain ones write a zero value, such as 0 for the ports;
  // nullable ones, such as credential_key, and the unset lists and maps write null.
  EXPECT_EQ(RoundTrip<SSHHop>("{}"),
            R"({"address":"","broker_credential_key":null,"broker_host_certs":null,"broker_port":0,)"
            R"("client_config_options":null,"credential_key":null,"requires_broker_session":false,"ssh_port":0})");
  // Setting an empty text takes credential_key out of its null state: it is now written as "" and
  // no longer as null.
  SSHHop hop;
  hop.SetCredentialKey("");
  EXPECT_NE(Json(hop).find(R"("credential_key":"")"), std::string::npos);
  // Option values are free JSON and keep their nesting and types. The same hop is read into again,
  // so only the pair of interest is searched for.
  const char* options = R"({"client_config_options":{"a":{"b":[true,2]}}})";
  ASSERT_TRUE(Unmarshal(options, hop));
  EXPECT_NE(Json(hop).find(R"("client_config_options":{"a":{"b":[true,2]}})"), std::string::npos);

  // The fingerprint set is a required record and is written with its own empty keys even though
  // the input had none of it. The undeclared key is dropped.
  EXPECT_EQ(RoundTrip<SSHCredentialDetails>(R"({"other":1})"),
            R"({"certificate":"","fingerprint_set":{"md5_fingerprint":"","sha256_fingerprint":""},)"
            R"("private_key":"","public_key":"","username":""})");

  // Takes no_exec through null and unset. SetNoExecNil writes a null, UnsetNoExec removes the key,
  // and both return the bundle so that further setters can follow in the same statement.
  SudoCommandBundle b;
  b.SetName("b").SetNoExecNil().SetAddEnv(std::vector<std::string>{});
  EXPECT_EQ(Json(b), R"({"add_env":[],"name":"b","no_exec":null})");
  b.UnsetNoExec().SetNoPasswd(false);
  EXPECT_EQ(Json(b), R"({"add_env":[],"name":"b","no_passwd":false})");
  // The assignment inside the call empties b before it is read into, so add_env and no_passwd from
  // the steps above cannot appear in the output below.
  ASSERT_TRUE(Unmarshal(R"({"run_as":null})", b = SudoCommandBundle{}));
  EXPECT_TRUE(b.HasRunAs());
  EXPECT_EQ(b.GetRunAs(), "");
  EXPECT_EQ(Json(b), R"({"name":"","run_as":null})");

  EXPECT_EQ(RoundTrip<SudoCommandBundleForConnectionInfo>("{}"),
            R"({"ent_type":"","sudo_group_name":"","sudo_id":"","sudo_login_username":"","sudo_name":"",)"
            R"("sudo_noexec":false,"sudo_nopasswd":false,"sudo_runas":"","sudo_setenv":false})");
  EXPECT_EQ(RoundTrip<SudoCommandBundleStructuredCommandsInner>(R"({"args_type":"some"})"),
            R"({"args_type":"some","command":"","command_type":""})");

  // A text that is not a known value still fills the wrapper: it is set, it points to a value, and
  // only IsValid tells them apart.
  NullableSSHCertificateType w;
  ASSERT_TRUE(w.UnmarshalJSON(R"("CERT_TYPE_DSA")"));
  EXPECT_TRUE(w.IsSet());
  EXPECT_FALSE(w.Get()->IsValid());
  // The position is part of the check, so reordering the known values breaks it.
  EXPECT_EQ(SSHCertificateType::KnownValues[1], "CERT_TYPE_ECDSA_384_01");
}

TEST(TeamRecordsTest, KeysKindsAndRequiredUnions) {
  // The team name key is camel-case in these two records, while the settings below use the plain
  // key "team". The first two lines also show a required name written when empty, against a team
  // response that writes nothing.
  EXPECT_EQ(Json(Team().SetTeamName("t")), R"({"teamName":"t"})");
  EXPECT_EQ(Json(TeamnameValidateInput()), R"({"teamName":""})");
  EXPECT_EQ(Json(TeamResponse()), "{}");
  EXPECT_EQ(RoundTrip<TeamStats>("{}"),
            R"({"num_clients":0,"num_gateways":0,"num_groups":0,"num_human_users":0,"num_projects":0,)"
            R"("num_servers":0,"num_service_users":0})");

  // A null login URL counts as present and an absent logout URL does not, though a getter would
  // give no more than an empty text for the null. The required team is added on writing.
  TeamSettings s;
  ASSERT_TRUE(Unmarshal(R"({"post_login_url":null,"client_session_duration":3600})", s));
  EXPECT_TRUE(s.HasPostLoginUrl());
  EXPECT_EQ(s.GetPostLoginUrl(), "");
  EXPECT_FALSE(s.HasPostLogoutUrl());
  EXPECT_EQ(Json(s), R"({"client_session_duration":3600,"post_login_url":null,"team":""})");

  // The value is a union of plain types with no discriminator. A whole number picks the member at
  // index 1 and is written back as a number, not as a text.
  TeamGroupAttribute g;
  ASSERT_TRUE(Unmarshal(R"({"attribute_name":"unix_gid","attribute_value":42})", g));
  ASSERT_EQ(g.GetAttributeValue().GetActualInstance().index(), 1u);
  EXPECT_EQ(Json(g), R"({"attribute_name":"unix_gid","attribute_value":42,"id":"","managed":false})");
  // Null fits more than one member and is refused, as it is for the formatted password.
  EXPECT_EQ(ReadError<TeamGroupAttribute>(R"({"attribute_value":null})"),
            "data matches more than one schema in oneOf(TeamGroupAttributeAttributeValue)");
  // Reading does not insist on required keys, so a record without attribute_value is accepted. The
  // gap shows only on writing, where the empty union has nothing to give.
  TeamUserAttribute u;
  ASSERT_TRUE(Unmarshal(R"({"id":"a"})", u));
  EXPECT_EQ(WriteError(u), kNothingToWrite);
  EXPECT_EQ(RoundTrip<TeamUserAttributeConflict>(R"({"attribute_value":"x","user_name":"n"})"),
            R"({"attribute_name":"","attribute_value":"x","id":"","user_name":"n"})");
  // 1.0 is not taken as a whole number, even though its value is 1, and it is not a text either,
  // so no member fits. The message names the union's type, which is not built from the name of the
  // conflict record.
  EXPECT_EQ(ReadError<TeamUserAttributeConflict>(R"({"attribute_value":1.0})"),
            "data failed to match schemas in oneOf(TeamUserAttributeAttributeValue)");

  // The round trip keeps a type that IsValid rejects, so reading is no proof that a type is known.
  EXPECT_EQ(RoundTrip<TypedNamedObject>(R"({"type":"group"})"), R"({"id":"","type":"group"})");
  EXPECT_FALSE(TypedNamedObjectType("group").IsValid());
  EXPECT_TRUE(TeamUserAttributeName("gecos_field").IsValid());
}

// The two bodies share a shape but not the key of their kind text.
TEST(ErrorBodiesTest, UnauthorizedHasNottypeUnavailableHasType) {
  // The kind text under the wrong key is dropped without an error, so mixing up the two records
  // would lose it silently. The mirrored case for the other record follows below.
  EXPECT_EQ(RoundTrip<UnauthorizedAccessResponse>(R"({"type":"t","code":401})"), R"({"code":401})");
  EXPECT_EQ(RoundTrip<UnauthorizedAccessResponse>(R"({"nottype":"t"})"), R"({"nottype":"t"})");
  EXPECT_EQ(RoundTrip<ServiceUnavailableResponse>(R"({"nottype":"t","type":"busy"})"), R"({"type":"busy"})");
  // The code must be a whole JSON number: neither "401" in quotes nor 1.5 is converted.
  EXPECT_FALSE(ReadError<UnauthorizedAccessResponse>(R"({"code":"401"})").empty());
  EXPECT_FALSE(ReadError<ServiceUnavailableResponse>(R"({"code":1.5})").empty());
  EXPECT_EQ(Json(UnauthorizedAccessResponse()), "{}");
}

}  // namespace
}  // namespace xrm
