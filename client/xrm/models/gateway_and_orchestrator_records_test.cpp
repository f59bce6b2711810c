// Gateways, Google Compute Engine instances, hop targets and infrastructure
// orchestrators: the capital-T discriminator that names no member, the
// nullable record wrapper, the instance record whose _type is its own field,
// and the members that unions by trial can only take by their required keys.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// The GatewayHop row shows the nesting rule: client_trust_forward is required, so it appears with
// its own required keys even when untouched. HopTarget has no required key, and setting ip adds
// that key alone.
TEST(GatewayRecordsTest, EmptyRecordsWriteTheirRequiredKeys) {
  const std::pair<std::string, const char*> cases[] = {
      {Json(GatewayAgent()), "{}"},
      {Json(GatewayAgentInfrastructureOrchestrator()), "{}"},
      {Json(GatewayStatusReport()), R"({"active_connections":0,"total_storage_bytes":0,"used_storage_bytes":0})"},
      {Json(GatewayHop()),
       R"({"address":"","client_trust_forward":{"target":"","user":""},"credential_key":"",)"
       R"("encrypted_hops":"","gateway_id":"","host_certificates":null,)"
       R"("insecure_forward_agent_enabled":false,"mode":""})"},
      {Json(Gce()), R"({"instance_id":"","project_id":"","zone_id":""})"},
      {Json(GCEInstanceDetails()), R"({"instance_id":"","project_id":"","zone_id":""})"},
      {Json(HopTarget()), "{}"},
      {Json(HopTarget().SetIp("10.0.0.1")), R"({"ip":"10.0.0.1"})"},
      {Json(IndividualServerAccountResourceSelector()), R"({"server":{"id":""}})"},
      {Json(InfrastructureOrchestrator()), R"({"id":"","name":""})"},
      {Json(InfrastructureOrchestratorWithCounts()), R"({"id":"","name":""})"},
      {Json(InfrastructureOrchestratorReference()), R"({"id":"","name":"","type":""})"},
      {Json(IntegrationHealthIssue()), R"({"code":"","severity":""})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(GatewaySetupTokenDetailsTest, OnlyGatewayAgentTextSelectsTheAgent) {
  GatewaySetupTokenDetails d;
  // extra is no field of the agent and is dropped, while labels survives.
  ASSERT_TRUE(d.UnmarshalJSON(R"({"Type":"gateway-agent","labels":{"zone":"a"},"extra":1})"));
  ASSERT_TRUE(d.GatewayAgent.has_value());
  EXPECT_FALSE(d.Unknown.has_value());
  // The agent has no field for Type: the union keeps it and writes it back,
  // so its output reads back as the agent again.
  EXPECT_EQ(d.Discriminator, "gateway-agent");
  EXPECT_EQ(Json(d), R"({"Type":"gateway-agent","labels":{"zone":"a"}})");
  GatewaySetupTokenDetails back;
  ASSERT_TRUE(back.UnmarshalJSON(Json(d)));
  EXPECT_TRUE(back.GatewayAgent.has_value());
  EXPECT_FALSE(back.Unknown.has_value());

  // An agent set in code is written with its Type too.
  GatewaySetupTokenDetails built;
  built.GatewayAgent = GatewayAgent();
  EXPECT_EQ(Json(built), R"({"Type":"gateway-agent"})");

  // Near misses: the type's name instead of its text, different case in the value, different case
  // in the key, and a number. Each reads without error into Unknown, which writes the original
  // object back.
  for (const char* in : {R"({"Type":"GatewayAgent"})", R"({"Type":"Gateway-Agent"})",
                         R"({"type":"gateway-agent"})", R"({"Type":1})"}) {
    GatewaySetupTokenDetails u;
    ASSERT_TRUE(u.UnmarshalJSON(in)) << in;
    EXPECT_FALSE(u.GatewayAgent.has_value()) << in;
    EXPECT_EQ(Json(u), in);
  }

  GatewaySetupTokenDetails bad;
  auto st = bad.UnmarshalJSON(R"({"Type":"gateway-agent","labels":["a"]})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("failed to unmarshal GatewaySetupTokenDetails as GatewayAgent: ", 0), 0u)
      << st.error().Message();
  // After the failed read the member must be empty, so nobody can pick up a half-read agent.
  EXPECT_FALSE(bad.GatewayAgent.has_value());
}

TEST(GatewaySetupTokenTest, DetailsAreRequired) {
  // An unlisted registration type is kept as text. The nested union must write Type again inside
  // details, otherwise a stored token would lose track of which kind of details it holds.
  auto t = Read<GatewaySetupToken>(
      R"({"id":"t1","registration_type":"other","description":null,"token":"s3cr3t",)"
      R"("details":{"Type":"gateway-agent","infrastructure_orchestrator":{"id":"o"}}})");
  EXPECT_FALSE(t.GetRegistrationType().IsValid());
  EXPECT_TRUE(t.HasDescription());
  EXPECT_EQ(
      Json(t),
      R"({"description":null,"details":{"Type":"gateway-agent","infrastructure_orchestrator":)"
      R"({"id":"o"}},"id":"t1",)"
      R"("registration_type":"other","token":"s3cr3t"})");
  EXPECT_TRUE(GatewaySetupTokenRegistrationType("gateway-agent").IsValid());

  // A missing or null details passes the read and leaves the union empty, so the problem only
  // shows on writing. Callers that need details must check before they encode.
  for (const char* in : {"{}", R"({"details":null})"}) {
    auto empty = Read<GatewaySetupToken>(in);
    auto w = empty.MarshalJSON();
    ASSERT_FALSE(w.has_value()) << in;
    EXPECT_NE(w.error().Message().find("no data present in any oneOf schemas or Unknown; this should be unreachable"),
              std::string::npos);
  }
}

TEST(GatewayAgentTest, NullableOrchestratorAndLabels) {
  // Null means two things here. The orchestrator is nullable, so null is present and written back,
  // and its getter then yields an empty record. labels is a plain optional map, so null is
  // absence.
  auto a = Read<GatewayAgent>(R"({"infrastructure_orchestrator":null,"labels":null})");
  EXPECT_TRUE(a.HasInfrastructureOrchestrator());
  EXPECT_EQ(a.GetInfrastructureOrchestrator().GetId(), "");
  EXPECT_FALSE(a.HasLabels());
  EXPECT_EQ(Json(a), R"({"infrastructure_orchestrator":null})");
  a.UnsetInfrastructureOrchestrator();
  // An empty map set in code is present and is written as {}, while the unset orchestrator
  // disappears.
  a.SetLabels({});
  EXPECT_EQ(Json(a), R"({"labels":{}})");

  GatewayAgent bad;
  EXPECT_FALSE(Unmarshal(R"({"infrastructure_orchestrator":5})", bad).has_value());

  // The wrapper records whether it was set apart from what it holds. Its encoding is the bare
  // record, with no extra level around it.
  NullableGatewayAgentInfrastructureOrchestrator w;
  EXPECT_FALSE(w.IsSet());
  ASSERT_TRUE(w.UnmarshalJSON(R"({"id":"o1","name":"east"})"));
  ASSERT_NE(w.Get(), nullptr);
  EXPECT_EQ(Json(w), R"({"id":"o1","name":"east"})");
}

TEST(GatewayStatusReportTest, StorageCountsAreSixtyFourBit) {
  // 1099511627776 is 2 to the power 40, far above the 32-bit maximum of 4294967295, so a narrower
  // field could not return it intact.
  auto r = Read<GatewayStatusReport>(
      R"({"total_storage_bytes":1099511627776,"used_storage_bytes":0,"gateway_id":null,"status":"ok"})");
  EXPECT_EQ(r.GetTotalStorageBytes(), 1099511627776);
  EXPECT_EQ(Json(r),
            R"({"active_connections":0,"gateway_id":null,"status":"ok","total_storage_bytes":1099511627776,)"
            R"("used_storage_bytes":0})");
  GatewayStatusReport bad;
  // active_connections is narrower: 4294967296 is 2 to the power 32 and must be refused. Cut down
  // to 32 bits it would silently become 0.
  EXPECT_FALSE(Unmarshal(R"({"active_connections":4294967296})", bad).has_value());
}

TEST(GceRecordsTest, TypeIsAnOrdinaryField) {
  ServerInstanceDetails d;
  // The record writes _type only when it has been filled in. A Gce built in code without it cannot
  // be found again through the union.
  ASSERT_TRUE(d.UnmarshalJSON(Json(Gce().SetInstanceId("i").SetProjectId("p").SetZoneId("z"))));
  EXPECT_FALSE(d.Gce.has_value());  // no _type: the catch-all takes it
  EXPECT_TRUE(d.Unknown.has_value());

  ServerInstanceDetails g;
  ASSERT_TRUE(g.UnmarshalJSON(R"({"_type":"gce","instance_id":"i","external_ip":"","network":"n"})"));
  ASSERT_TRUE(g.Gce.has_value());
  EXPECT_EQ(g.Gce->GetType(), "gce");
  // _type comes from the member's own field, so the union adds nothing. external_ip stays because
  // it was present, though empty; project_id and zone_id appear because they are required.
  EXPECT_EQ(Json(g), R"({"_type":"gce","external_ip":"","instance_id":"i","network":"n","project_id":"","zone_id":""})");

  auto i = Read<GCEInstanceDetails>(R"({"_type":"gce","instance_identity":"","zone_id":"z"})");
  // This similar record has no _type field, so the key is dropped. It belongs to a union that
  // chooses by required keys instead.
  EXPECT_EQ(Json(i), R"({"instance_id":"","instance_identity":"","project_id":"","zone_id":"z"})");
}

// Members of unions by trial whose reading takes any object: each counts
// only when the object holds all of its required keys.
TEST(TrialMembersTest, ChosenByTheirRequiredKeys) {
  // instance_id also occurs in AWS objects, so it cannot decide alone; project_id and zone_id
  // complete the GCE set. instance_identity is optional and plays no part in the choice.
  CloudInfoInstanceDetails cloud;
  ASSERT_TRUE(cloud.UnmarshalJSON(
      R"({"instance_id":"i-1","project_id":"p","zone_id":"europe-west1-b","instance_identity":"jwt"})"))
      << "a complete GCE instance reads";
  ASSERT_TRUE(cloud.GCEInstanceDetails.has_value());
  EXPECT_EQ(cloud.GCEInstanceDetails->GetInstanceIdentity(), "jwt");
  EXPECT_FALSE(cloud.AWSInstanceDetails.has_value());

  // The object carries all eight required keys of GatewayHop. Leaving one out would stop this
  // member from being chosen.
  ConnectionHopHopDetails hop;
  ASSERT_TRUE(hop.UnmarshalJSON(
      R"({"address":"gw:22","credential_key":"k","host_certificates":["c"],)"
      R"("client_trust_forward":{"target":"t","user":"u"},"insecure_forward_agent_enabled":false,)"
      R"("encrypted_hops":"e","mode":"m","gateway_id":"g"})"));
  ASSERT_TRUE(hop.GatewayHop.has_value());
  EXPECT_EQ(hop.GatewayHop->GetGatewayId(), "g");
  EXPECT_EQ(hop.GetActualInstance().index(), 1u);

  ServerAccountPasswordFormattedPassword pw;
  ASSERT_TRUE(pw.UnmarshalJSON(R"({"envelope_format_type":"v1","edk":"k","encrypted_secret":"s"})"));
  ASSERT_TRUE(pw.EnvelopeFormattedPassword.has_value());
  EXPECT_FALSE(pw.CryptFormattedPassword.has_value());

  // The neighbours' objects no longer fit these members too.
  CloudInfoInstanceDetails aws;
  // Only instance_id matches the GCE set here, with project_id and zone_id missing, so that member
  // must stay empty.
  ASSERT_TRUE(aws.UnmarshalJSON(R"({"instance_id":"i-2","account_id":"123","availability_zone":"eu-west-1a"})"));
  EXPECT_TRUE(aws.AWSInstanceDetails.has_value());
  EXPECT_FALSE(aws.GCEInstanceDetails.has_value());

  // address and credential_key are shared with the gateway hop, but gateway_id, mode and others
  // are missing. The null values do not prevent SSHHop from being chosen.
  ConnectionHopHopDetails ssh;
  ASSERT_TRUE(ssh.UnmarshalJSON(
      R"({"address":"h:22","ssh_port":22,"credential_key":null,"client_config_options":{},)"
      R"("requires_broker_session":false,"broker_port":0,"broker_credential_key":null,"broker_host_certs":[]})"));
  EXPECT_FALSE(ssh.GatewayHop.has_value());
  EXPECT_TRUE(ssh.SSHHop.has_value());

  ServerAccountPasswordFormattedPassword crypt;
  ASSERT_TRUE(crypt.UnmarshalJSON(R"({"crypt_entry":"$6$salt$hash"})"));
  EXPECT_TRUE(crypt.CryptFormattedPassword.has_value());
  EXPECT_FALSE(crypt.EnvelopeFormattedPassword.has_value());
}

TEST(OrchestratorRecordsTest, CountsAndForeignTexts) {
  // A count of 0 that was sent is present and written back. The getter also returns 0 for the
  // count that was not sent, so only the Has methods tell the two apart.
  auto c = Read<InfrastructureOrchestratorWithCounts>(R"({"id":"o","gateway_count":0})");
  EXPECT_TRUE(c.HasGatewayCount());
  EXPECT_FALSE(c.HasIntegrationCount());
  EXPECT_EQ(c.GetIntegrationCount(), 0);
  EXPECT_EQ(Json(c), R"({"gateway_count":0,"id":"o","name":""})");
  InfrastructureOrchestratorWithCounts bad;
  EXPECT_FALSE(Unmarshal(R"({"integration_count":"3"})", bad).has_value());

  // The two enumerations use opposite case: codes are in capitals and severities in lower case.
  // Each text here has the other's style, so both are invalid, yet the record still reads.
  auto i = Read<IntegrationHealthIssue>(R"({"code":"read_replica","severity":"WARNING"})");
  EXPECT_FALSE(i.GetCode().IsValid());
  EXPECT_FALSE(i.GetSeverity().IsValid());
  EXPECT_TRUE(IntegrationHealthIssueCode("READ_REPLICA").IsValid());
  EXPECT_TRUE(IntegrationHealthIssueSeverity("warning").IsValid());
  EXPECT_TRUE(InfrastructureOrchestratorReferenceType("database_connection").IsValid());
}

}  // namespace
}  // namespace xrm
