// The connection-information request and answer: the map of access methods
// held by reference, the record without fields, and the hop union read by
// trial, where each hop's own object must read as its own kind.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// The three hop texts are compared whole after a round trip, so their keys must stay sorted. They
// also carry values that a careless writer would drop: a false flag here, an empty list and a null
// key in the RDP hop, and a zero port in the SSH hop.
constexpr const char* kGatewayHop =
    R"({"address":"gw:443","client_trust_forward":{"target":"t","user":"u"},"credential_key":"k1",)"
    R"("encrypted_hops":"e","gateway_id":"g1","host_certificates":["c"],)"
    R"("insecure_forward_agent_enabled":false,"mode":"proxy"})";
// In a raw string both backslashes reach the JSON text, where they are the escape for the single
// one in the identity.
constexpr const char* kRdpHop =
    R"({"ad_identities":["corp\\svc"],"address":"rdp:3389","broker_host_certs":[],"broker_port":4443,)"
    R"("credential_key":null,"type":"rdp"})";
constexpr const char* kSshHop =
    R"({"address":"host:22","broker_credential_key":"bk","broker_host_certs":["h"],"broker_port":0,)"
    R"("client_config_options":{"StrictHostKeyChecking":"yes"},"credential_key":"k2",)"
    R"("requires_broker_session":true,"ssh_port":22})";

TEST(ConnectionHopHopDetailsTest, EachHopReadsAsItsOwnKind) {
  struct Case {
    std::string in;
    std::size_t member;  // GetActualInstance index; 0: none
    std::string out;
  };
  // In the rows with index 0 the object matches no kind but is still kept whole: the text "4443"
  // stays text and the address 5 stays a number. The last row also shows that Unknown is written
  // with sorted keys, since z comes in first and goes out last.
  const Case cases[] = {
      {kGatewayHop, 1, kGatewayHop},
      {kRdpHop, 2, kRdpHop},
      {kSshHop, 3, kSshHop},
      // A text address and a number port alone are no kind's whole object.
      {R"({"address":"a","ssh_port":22})", 0, R"({"address":"a","ssh_port":22})"},
      {R"({"broker_port":"4443"})", 0, R"({"broker_port":"4443"})"},
      {R"({"z":1,"address":5,"credential_key":"k"})", 0,
       R"({"address":5,"credential_key":"k","z":1})"},
  };
  for (const Case& c : cases) {
    // Each row gets its own union, so that GetActualInstance reports only what this input filled.
    ConnectionHopHopDetails d;
    auto st = d.UnmarshalJSON(c.in);
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(d.GetActualInstance().index(), c.member) << c.in;
    EXPECT_EQ(d.Unknown.has_value(), c.member == 0) << c.in;
    EXPECT_EQ(Json(d), c.out) << c.in;
  }
  // Only objects can end up as Unknown. A text, number, boolean or list is refused outright, even
  // though it matches no kind either.
  for (const char* bad : {R"("gw")", "1", "true", "[]"}) {
    ConnectionHopHopDetails d;
    auto st = d.UnmarshalJSON(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().Message(),
              "data failed to match schemas in oneOf(ConnectionHopHopDetails)");
  }
}

TEST(ConnectionHopTest, EmptyDetailsCannotBeWritten) {
  // A fresh hop has a details union that holds nothing, which is the state that ToMap accepts and
  // MarshalJSON refuses.
  ConnectionHop hop;
  // The map keeps the empty union as it is; only writing it fails.
  EXPECT_TRUE(hop.ToMap().has_value());
  auto w = hop.MarshalJSON();
  ASSERT_FALSE(w.has_value());
  // Only the union's own message is looked for, so text around it would not break this check.
  EXPECT_TRUE(w.error().Message().contains(
      "no data present in any oneOf schemas or Unknown; this should be unreachable"));
  // Filling one member directly makes the union writable. The type text beside it is set
  // separately and nothing here derives one from the other, so a caller sets both.
  ConnectionHopHopDetails details;
  details.GatewayHop = Read<GatewayHop>(kGatewayHop);
  hop.SetType("gateway").SetHopDetails(details);
  EXPECT_EQ(Json(hop), std::string(R"({"hop_details":)") + kGatewayHop + R"(,"type":"gateway"})");

  ConnectionHop bad;
  auto st = Unmarshal(R"({"type":"ssh","hop_details":[1]})", bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "data failed to match schemas in oneOf(ConnectionHopHopDetails)");
}

TEST(ConnectionInfoRequestTest, AccessMethodsHeldByReference) {
  ConnectionInfoRequest r;
  EXPECT_EQ(Json(r), R"({"connection_type":"","targets":null})");
  EXPECT_FALSE(r.HasUserAccessMethods());
  // Setting nullopt counts as present and writes null, while {} makes an empty map and writes {}.
  // This differs from the conditions of WorkloadConnection, where setting nullopt takes the field
  // away.
  r.SetUserAccessMethods(std::nullopt);
  EXPECT_TRUE(r.HasUserAccessMethods());
  EXPECT_TRUE(r.GetUserAccessMethods().empty());
  EXPECT_EQ(Json(r), R"({"connection_type":"","targets":null,"user_access_methods":null})");
  r.SetUserAccessMethods({});
  EXPECT_EQ(Json(r), R"({"connection_type":"","targets":null,"user_access_methods":{}})");
  // An empty list set on an optional field is written as [], not left out.
  r.SetClientFeatures({});
  EXPECT_TRUE(Json(r).contains(R"("client_features":[])"));

  auto read = Read<ConnectionInfoRequest>(
      R"({"connection_type":"ssh","targets":[{"hostname":"h"}],"user_access_methods":{"m1":{"identity":"i"}},)"
      R"("rdp_file":{"port":3389,"resolution":{"width":1024}},"key":{"kty":"OKP","crv":"X25519","x":"AA"}})");
  ASSERT_TRUE(read.GetUserAccessMethodsOk().second);
  EXPECT_EQ(read.GetUserAccessMethods().at("m1").GetIdentity(), "i");
  EXPECT_EQ(read.GetTargets().at(0).GetHostname(), "h");
  EXPECT_EQ(read.GetKey().GetCrv(), "X25519");
  // Reading null leaves the field absent, so the null that this record can write after being set
  // to nullopt does not come back as present.
  EXPECT_FALSE(
      Read<ConnectionInfoRequest>(R"({"user_access_methods":null})").HasUserAccessMethods());
}

TEST(ConnectionInfoResponseTest, FreshAnswerAndTheRecordWithoutFields) {
  const char* fresh =
      R"({"credentials":null,"hops":null,"metadata":{"payload":{},"target_project_name":"",)"
      R"("target_server_name":"","team_id":"","team_name":"","trace_id":"","user_id":"",)"
      R"("user_name":"","warnings":null}})";
  // Required lists and maps start as null, but the required metadata record is written out as an
  // object with its own required keys, and its payload as {}.
  ConnectionInfoResponse r;
  EXPECT_EQ(Json(r), fresh);
  // A record without fields still has presence: once set, it writes {} under its key.
  r.SetSignedRdpFile(ConnectionInfoResponseSignedRdpFile());
  EXPECT_TRUE(r.HasSignedRdpFile());
  EXPECT_TRUE(Json(r).contains(R"("signed_rdp_file":{})"));
  EXPECT_EQ(Json(ConnectionInfoResponseSignedRdpFile()), "{}");

  // The keys a and b have nowhere to go and are dropped, but the object itself still marks the
  // field as present. An empty hops list must stay [] and not turn into the null of a fresh
  // answer.
  auto signed_file =
      Read<ConnectionInfoResponse>(R"({"signed_rdp_file":{"a":1,"b":"x"},"hops":[]})");
  EXPECT_TRUE(signed_file.HasSignedRdpFile());
  EXPECT_TRUE(signed_file.GetHopsOk().second);
  EXPECT_TRUE(Json(signed_file).contains(R"("hops":[])"));
  EXPECT_TRUE(Json(signed_file).contains(R"("signed_rdp_file":{})"));
}

TEST(ConnectionInfoResponseTest, HopsAndCredentialsOfEveryKind) {
  // The answer is pieced together from the hop constants in the order gateway, SSH, RDP, with
  // sorted keys at each level, so that a single comparison covers the whole round trip.
  const std::string in =
      std::string(
          R"({"credentials":{"k1":{"details":{"certificate":"c","fingerprint":"f",)"
          R"("private_key":"pk","server_username":"admin"},"not_valid_after":"2024-01-01T01:00:00Z",)"
          R"("not_valid_before":"2024-01-01T00:00:00Z","ssh_user_name":"","type":"rdp"},)"
          R"("k2":{"details":{"encrypted_password":"e","username":"u"},)"
          R"("not_valid_after":"2024-01-01T01:00:00Z","not_valid_before":"2024-01-01T00:00:00Z",)"
          R"("ssh_known_hosts":["h ssh-ed25519 AAAA"],"ssh_user_name":"u","type":"password"}},)"
          R"("hops":[{"hop_details":)") +
      kGatewayHop + R"(,"type":"gateway"},{"hop_details":)" + kSshHop +
      R"(,"type":"ssh"},{"hop_details":)" + kRdpHop +
      R"(,"type":"rdp"}],"metadata":{"payload":{"entitlements_data":{"admin":true}},)"
      R"("target_project_name":"p","target_server_name":"s","team_id":"t","team_name":"acme",)"
      R"("trace_id":"tr","user_id":"u1","user_name":"ann","warnings":["w"]}})";
  auto r = Read<ConnectionInfoResponse>(in);
  EXPECT_EQ(Json(r), in);
  // The size must hold before the elements are indexed, hence ASSERT. The indexes run 1, 3, 2
  // because they name the kind in the union and not the place in the list.
  ASSERT_EQ(r.GetHops().size(), 3u);
  EXPECT_EQ(r.GetHops()[0].GetHopDetails().GetActualInstance().index(), 1u);
  EXPECT_EQ(r.GetHops()[1].GetHopDetails().GetActualInstance().index(), 3u);
  EXPECT_EQ(r.GetHops()[2].GetHopDetails().GetActualInstance().index(), 2u);
  // The credential details are a union of their own with its own numbering: the certificate with a
  // private key reads as index 3, the encrypted password with a username as index 2.
  EXPECT_EQ(r.GetCredentials().at("k1").GetDetails().GetActualInstance().index(), 3u);
  EXPECT_EQ(r.GetCredentials().at("k2").GetDetails().GetActualInstance().index(), 2u);
  EXPECT_TRUE(r.GetMetadata().GetPayload().GetEntitlementsData().GetAdmin());
}

}  // namespace
}  // namespace xrm
