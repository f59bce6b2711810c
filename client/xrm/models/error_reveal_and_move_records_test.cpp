// Typed error bodies, folder actions and secret moves, the internal
// operations' records with their reveal_type unions, the issue records and
// key type, MFA approvals, and the machine and managed-server-account
// privilege records: the keys and kinds a transcription slip would change.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Each row encodes a default-constructed record and compares the whole text, so a required key
// that is missing, renamed or out of alphabetical order fails its row. Required keys are written
// even when nothing has set them: strings as "", numbers as 0, booleans as false, lists such as
// permissions and rule_ids as null, and nested records with their own required keys. Optional keys
// stay out, which is why a record with no required key encodes as {}.
TEST(ErrorAndMoveRecordsTest, EmptyRecordsWriteTheirRequiredKeys) {
  const std::pair<std::string, const char*> cases[] = {
      {Json(ForbiddenUAMResponse()), "{}"},
      {Json(DeleteSecretForbiddenResponse()), "{}"},
      {Json(GetSecretFolderForbiddenResponse()), "{}"},
      {Json(GetServerAccountDetailsResponse()), "{}"},
      {Json(GetVaultJWKSResponse()), "{}"},
      {Json(ErrorResponse()), R"({"code":0,"error":""})"},
      {Json(ErrorCause()), R"({"error":""})"},
      {Json(EntitlementFields()), R"({"admin":false})"},
      {Json(EnvelopeFormattedPassword()), R"({"edk":"","encrypted_secret":"","envelope_format_type":""})"},
      {Json(EnvelopeRevealFormatOptions()), R"({"envelope_type":"","public_key":"","reveal_format_type":""})"},
      {Json(LinuxCryptRevealFormatOptions()), R"({"reveal_format_type":""})"},
      {Json(FolderActions()), R"({"create_folder":false,"create_secret":false,"delete":false,"edit":false})"},
      {Json(MoveDestination()),
       R"({"has_children":false,"id":"","name":"","permissions":null,"project":{"id":""},"resource_group":{"id":""}})"},
      {Json(MoveDestinationsResponse()), R"({"list":null})"},
      {Json(MoveSecretRequest()), R"({"secrets":null})"},
      {Json(MoveSecretRequestItem()), R"({"destination_folder_id":"","id":""})"},
      {Json(MoveSecretResponse()), R"({"id":""})"},
      {Json(MoveSecretUAMResponse()), "{}"},
      {Json(InternalSaasAppInstances()), R"({"app_instance_brn":"","app_instance_name":"","id":""})"},
      {Json(InternalAppServiceAccounts()), R"({"account_name":"","app_instance_brn":"","id":"","username":""})"},
      {Json(InternalSecretOrFolder()),
       R"({"id":"","name":"","project":{"id":""},"resource_group":{"id":""},"type":""})"},
      {Json(InternalOAuthCodeGrantRequest()),
       R"({"client_id":"","redirect_uri":"","response_type":"","scope":null,"service_user_name":"","state":""})"},
      {Json(InternalOAuthCodeResponse()), R"({"code":"","state":""})"},
      {Json(InternalServerErrorResponse()), "{}"},
      {Json(IssueRequest()), R"({"credential_type":""})"},
      {Json(IssueResponse()), R"({"token":""})"},
      {Json(IssueServiceTokenRequestBody()), R"({"key_id":"","key_secret":""})"},
      {Json(MFAApprovalCreateRequest()), R"({"resource_id":"","resource_type":"","rule_ids":null})"},
      {Json(MFAApprovalCreateResponse()), "{}"},
      {Json(MFAApprovalState()), "{}"},
      {Json(Machine()), R"({"network":null})"},
      {Json(ManagedServerAccountPrivilegeContainer()), "{}"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one pass shows
  // every wrong record.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ForbiddenAndServerErrorBodiesTest, PresenceAndTheKindKeys) {
  // For an optional list, null reads as absent and drops out on writing, while [] counts as
  // present and is written back. The code key is not a field of this record, so it is ignored on
  // reading and leaves no trace.
  auto f = Read<DeleteSecretFolderForbiddenResponse>(R"({"list":null,"code":3})");
  EXPECT_FALSE(f.HasList());
  EXPECT_EQ(Json(f), "{}");
  auto g = Read<GetSecretForbiddenResponse>(R"({"list":[]})");
  EXPECT_TRUE(g.HasList());
  EXPECT_EQ(Json(g), R"({"list":[]})");

  // Presence is tracked apart from the value, so optional strings set to "" are still written.
  // error appears without being set because it is required. Output order is by key, not by call:
  // location comes before location_type although it was set second.
  ErrorCause c;
  c.SetLocationType("").SetLocation("");
  EXPECT_EQ(Json(c), R"({"error":"","location":"","location_type":""})");
  // The nested cause has no location, and the round trip must not add an empty one.
  auto e = Read<ErrorResponse>(R"({"code":400,"error":"bad","error_cause":[{"error":"e","location_type":"body"}]})");
  EXPECT_EQ(Json(e), R"({"code":400,"error":"bad","error_cause":[{"error":"e","location_type":"body"}]})");

  // 4xx bodies put their kind under nottype, the 500 body under type.
  auto forbidden = Read<ForbiddenUAMResponse>(R"({"nottype":"FORBIDDEN","type":"x","code":403})");
  EXPECT_EQ(Json(forbidden), R"({"code":403,"nottype":"FORBIDDEN"})");
  auto internal = Read<InternalServerErrorResponse>(R"({"nottype":"INTERNAL","message":"m"})");
  // The 500 record has no nottype field, so INTERNAL is dropped instead of being taken as the
  // type, and only message survives.
  EXPECT_FALSE(internal.HasType());
  EXPECT_EQ(Json(internal), R"({"message":"m"})");

  // An empty object still makes the field present, unlike a missing key.
  auto details = Read<GetServerAccountDetailsResponse>(R"({"items":{}})");
  EXPECT_TRUE(details.HasItems());
  GetServerAccountDetailsResponse list_items;
  EXPECT_FALSE(Unmarshal(R"({"items":[{}]})", list_items).has_value());  // one record, not a list
}

TEST(RevealFormatRecordsTest, DiscriminatorIsTheRecordsOwnField) {
  RevealFormatOptions u;
  // A default record writes reveal_format_type as "", which names no member. The union still reads
  // successfully and keeps the object in Unknown, so callers must check which member is set and
  // not rely on the read result alone.
  ASSERT_TRUE(u.UnmarshalJSON(Json(EnvelopeRevealFormatOptions())));
  EXPECT_FALSE(u.EnvelopeRevealFormatOptions.has_value());
  EXPECT_TRUE(u.Unknown.has_value());

  EnvelopeRevealFormatOptions e;
  // The discriminator text lives in the member itself, so it has to be set by hand before
  // encoding. With "envelope" in place, the member's own output can be read back through the
  // union.
  e.SetRevealFormatType("envelope").SetEnvelopeType("age").SetPublicKey("pk");
  RevealFormatOptions back;
  ASSERT_TRUE(back.UnmarshalJSON(Json(e)));
  ASSERT_TRUE(back.EnvelopeRevealFormatOptions.has_value());
  EXPECT_EQ(back.EnvelopeRevealFormatOptions->GetPublicKey(), "pk");

  RevealFormatOptions crypt;
  // public_key belongs to the envelope member, not to this one. Selection depends on
  // reveal_format_type alone, so the extra key neither changes the choice nor appears in the
  // output.
  ASSERT_TRUE(crypt.UnmarshalJSON(R"({"reveal_format_type":"crypt","public_key":"ignored"})"));
  ASSERT_TRUE(crypt.LinuxCryptRevealFormatOptions.has_value());
  EXPECT_EQ(Json(crypt), R"({"reveal_format_type":"crypt"})");
}

TEST(SecretMoveRecordsTest, DestinationsAndRefusals) {
  // name and resource_group are required but missing here. Reading does not insist on them;
  // writing fills them in as "" and {"id":""}.
  auto d = Read<MoveDestination>(
      R"({"id":"f1","description":null,"permissions":["list","Move"],"has_children":true,)"
      R"("project":{"id":"p"}})");
  // A nullable field has three states: absent, null and a value. Null counts as present, so the Ok
  // getter returns a null pointer together with true. Code that looks only at the flag would
  // dereference null.
  EXPECT_TRUE(d.HasDescription());
  EXPECT_EQ(d.GetDescriptionOk().first, nullptr);
  EXPECT_TRUE(d.GetDescriptionOk().second);
  // Enumerated values are kept as text. "Move" differs from the known spelling, so IsValid is
  // false, yet the read succeeds and the same text is written back.
  EXPECT_FALSE(d.GetPermissions()[1].IsValid());
  EXPECT_EQ(Json(d),
            R"({"description":null,"has_children":true,"id":"f1","name":"","permissions":["list","Move"],)"
            R"("project":{"id":"p"},"resource_group":{"id":""}})");
  // Unset goes back to the absent state, so the key disappears. Setting null would keep it in the
  // output.
  d.UnsetDescription();
  EXPECT_EQ(Json(d).find("description"), std::string::npos);

  // The plain getter's result is copied here, so changing the copy leaves the record at "p". The
  // Ok getter returns a pointer into the record, and a write through it changes what later reads
  // see.
  NamedObject copy = d.GetProject();
  copy.Id = "changed";
  EXPECT_EQ(d.GetProject().Id, "p");
  d.GetProjectOk().first->Id = "changed";
  EXPECT_EQ(d.GetProject().Id, "changed");

  // list is required, so the Ok getter reports true even though the input had no such key. The
  // flag therefore cannot tell a missing required list from one that was sent.
  auto list = Read<MoveDestinationsResponse>("{}");
  EXPECT_TRUE(list.GetListOk().second);
  EXPECT_EQ(Json(list), R"({"list":null})");

  auto uam = Read<MoveSecretUAMResponse>(R"({"reveal":[],"create":null})");
  EXPECT_TRUE(uam.HasReveal());
  EXPECT_FALSE(uam.HasCreate());
  EXPECT_EQ(Json(uam), R"({"reveal":[]})");

  // Permission texts are matched with exact case.
  EXPECT_TRUE(FolderPermission("secret_create").IsValid());
  EXPECT_FALSE(FolderPermission("Secret_Create").IsValid());
}

TEST(InternalRevealUnionsTest, ChoosesByRevealType) {
  struct Case {
    const char* in;
    std::size_t member;  // 1 encrypted, 2 plain text, 0 Unknown
  };
  // Each member answers to two texts, a short one and its own type name, and the match is exact. A
  // response type name in a request, a capital letter, a number or a missing key all lead to index
  // 0. None of these is a read error, so every row must unmarshal.
  const Case requests[] = {
      {R"({"reveal_type":"encrypted","public_key":{"kty":"OKP"}})", 1},
      {R"({"reveal_type":"RevealEncryptedRequestBase","public_key":{}})", 1},
      {R"({"reveal_type":"plaintext"})", 2},
      {R"({"reveal_type":"RevealPlainTextRequestBase"})", 2},
      {R"({"reveal_type":"RevealPlainTextResponseBase"})", 0},
      {R"({"reveal_type":"Encrypted"})", 0},
      {R"({"reveal_type":1})", 0},
      {"{}", 0},
  };
  for (const Case& c : requests) {
    // Both request unions run over the same table, so a spelling accepted by one and not by the
    // other fails here.
    InternalSecretsRevealRequest a;
    ASSERT_TRUE(a.UnmarshalJSON(c.in)) << c.in;
    EXPECT_EQ(a.GetActualInstance().index(), c.member) << c.in;
    InternalAppServiceAccountsRevealRequest b;
    ASSERT_TRUE(b.UnmarshalJSON(c.in)) << c.in;
    EXPECT_EQ(b.GetActualInstance().index(), c.member) << c.in;
    // The two unions are compared with each other, which also holds them to the same output when
    // the object lands in Unknown.
    EXPECT_EQ(Json(b), Json(a)) << c.in;
  }
  const Case responses[] = {
      {R"({"reveal_type":"encrypted","secret_jwe":"j"})", 1},
      {R"({"reveal_type":"RevealEncryptedResponseBase","secret_jwe":"j"})", 1},
      {R"({"reveal_type":"plaintext","secret_plaintext":"p","sensitive_fields":[]})", 2},
      {R"({"reveal_type":"RevealPlainTextResponseBase","secret_plaintext":"p"})", 2},
      {R"({"reveal_type":"RevealEncryptedRequestBase"})", 0},
  };
  for (const Case& c : responses) {
    InternalSecretsRevealResponse a;
    ASSERT_TRUE(a.UnmarshalJSON(c.in)) << c.in;
    EXPECT_EQ(a.GetActualInstance().index(), c.member) << c.in;
    InternalAppServiceAccountsRevealResponse b;
    ASSERT_TRUE(b.UnmarshalJSON(c.in)) << c.in;
    EXPECT_EQ(b.GetActualInstance().index(), c.member) << c.in;
    // Output is compared with the input text itself. A new row that selects a member needs its
    // keys in alphabetical order, with no required key missing and no unknown key added, or it
    // will fail for reasons unrelated to selection.
    EXPECT_EQ(Json(b), c.in) << c.in;
  }

  InternalAppServiceAccountsRevealRequest plain;
  ASSERT_TRUE(plain.UnmarshalJSON(R"({"reveal_type":"RevealEncryptedRequestBase","public_key":{"x":"a"}})"));
  // The member keeps the text that selected it. The long name is not turned into "encrypted", so a
  // peer that sent one spelling gets the same one back.
  EXPECT_EQ(plain.RevealEncryptedRequestBase->GetRevealType(), "RevealEncryptedRequestBase");

  InternalSecretsRevealRequest bad;
  // Once the discriminator has named a member, a body that does not fit it is an error and does
  // not fall back to Unknown. Searching backwards from position 0 makes rfind a starts-with test:
  // it returns 0 on a match and npos otherwise. The text after the prefix comes from the inner
  // failure and is left open.
  auto st = bad.UnmarshalJSON(R"({"reveal_type":"encrypted","public_key":"not a key"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("failed to unmarshal InternalSecretsRevealRequest as RevealEncryptedRequestBase: ", 0),
            0u)
      << st.error().Message();
  InternalAppServiceAccountsRevealResponse bad_response;
  // Here a string stands where sensitive_fields needs a list. The prefix must name this union and
  // the response member, not the request one.
  st = bad_response.UnmarshalJSON(R"({"reveal_type":"plaintext","sensitive_fields":"x"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind(
                "failed to unmarshal InternalAppServiceAccountsRevealResponse as RevealPlainTextResponseBase: ", 0),
            0u)
      << st.error().Message();
}

TEST(InternalRecordsTest, DescriptionPathAndScope) {
  // The two fields treat null differently. description is nullable, so null is present and written
  // back. path is a plain optional list, so [] is present but the null further down counts as
  // absent.
  auto s = Read<InternalSecretOrFolder>(R"({"description":null,"path":[],"type":"key_value_secret"})");
  EXPECT_TRUE(s.HasDescription());
  EXPECT_TRUE(s.HasPath());
  EXPECT_EQ(Json(s),
            R"({"description":null,"id":"","name":"","path":[],"project":{"id":""},"resource_group":{"id":""},)"
            R"("type":"key_value_secret"})");
  auto none = Read<InternalSecretOrFolder>(R"({"path":null})");
  EXPECT_FALSE(none.HasPath());
  EXPECT_FALSE(none.HasDescription());

  // The owner lists follow the rule for path: null means absent, and an empty list is present.
  auto a = Read<InternalAppServiceAccounts>(R"({"owner_user_ids":[],"owner_group_ids":null})");
  EXPECT_TRUE(a.HasOwnerUserIds());
  EXPECT_FALSE(a.HasOwnerGroupIds());
}

TEST(IssueRecordsTest, KeyTypeAndRequests) {
  // The key type names mix cases, with oct in lower case and the others in capitals. Comparison is
  // exact, so folding case in the check would wrongly accept the second row.
  for (const char* kty : {"EC", "RSA", "oct", "OKP"}) EXPECT_TRUE(Kty(kty).IsValid()) << kty;
  for (const char* kty : {"OCT", "ec", "Rsa", "okp", ""}) EXPECT_FALSE(Kty(kty).IsValid()) << kty;

  // Standard keys of each type pass through the key record unchanged.
  const char* keys[] = {
      R"({"crv":"P-256","kty":"EC","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})",
      R"({"e":"AQAB","kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"})",
      R"({"k":"GawgguFyGrWKav7AX4VKUg","kty":"oct"})",
      R"({"crv":"Ed25519","kty":"OKP","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})",
      R"({"crv":"X25519","kty":"OKP","x":"3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08"})",
  };
  // The inputs already have their keys in alphabetical order, which is what allows a comparison of
  // the whole text.
  for (const char* in : keys) {
    auto k = Read<RawJSONWebKey>(in);
    EXPECT_TRUE(k.GetKty().IsValid()) << in;
    EXPECT_EQ(Json(k), in);
  }
  // A failed read of kty must leave the earlier value in place, so the record still says EC after
  // the number is refused. Null is not a failure: it reads as absent.
  RawJSONWebKey keep;
  keep.SetKty("EC");
  EXPECT_FALSE(Unmarshal(R"({"kty":1})", keep).has_value());
  EXPECT_EQ(keep.GetKty(), "EC");
  auto null_kty = Read<RawJSONWebKey>(R"({"kty":null})");
  EXPECT_FALSE(null_kty.HasKty());

  IssueRequest r;
  r.SetCredentialType("aws_iam").SetAwsSignedRequest(AWSSignedRequest());
  EXPECT_EQ(Json(r), R"({"aws_signed_request":{"body":"","headers":"","method":""},"credential_type":"aws_iam"})");
  // The getter for an unset optional record returns an empty record, so getters can be chained
  // without a presence check first.
  EXPECT_EQ(IssueRequest().GetAwsSignedRequest().GetMethod(), "");
}

// The client core reads this record's encoding as a JSON Web Key Set.
TEST(VaultKeySetTest, WrittenAsAKeySet) {
  // The input keys are out of order and next is unknown to the record. Writing sorts the keys
  // inside each entry and drops next, but the entries keep their order: kid b stays ahead of a.
  auto set = Read<GetVaultJWKSResponse>(
      R"({"keys":[{"kty":"RSA","kid":"b","use":"enc","alg":"RSA-OAEP-256","n":"AQ","e":"AQAB"},)"
      R"({"kty":"EC","kid":"a","crv":"P-384","x":"AA","y":"AA"}],"next":"x"})");
  ASSERT_EQ(set.GetKeys().size(), 2u);
  EXPECT_EQ(set.GetKeys()[0].GetKid(), "b");
  EXPECT_EQ(Json(set),
            R"({"keys":[{"alg":"RSA-OAEP-256","e":"AQAB","kid":"b","kty":"RSA","n":"AQ","use":"enc"},)"
            R"({"crv":"P-384","kid":"a","kty":"EC","x":"AA","y":"AA"}]})");
  // An empty set must stay a keys list with no entries. Writing {} instead would lose the member
  // that a key set requires.
  auto empty = Read<GetVaultJWKSResponse>(R"({"keys":[]})");
  EXPECT_TRUE(empty.HasKeys());
  EXPECT_EQ(Json(empty), R"({"keys":[]})");
}

TEST(MFAApprovalRecordsTest, ResourceTypeAndIdentity) {
  MFAApprovalCreateRequest r;
  // identity is optional, and setting it to "" is enough to have it written. An invalid resource
  // type is stored and written too, so callers have to ask IsValid themselves.
  r.SetIdentity("").SetResourceType("SERVER");
  EXPECT_EQ(Json(r), R"({"identity":"","resource_id":"","resource_type":"SERVER","rule_ids":null})");
  EXPECT_FALSE(r.GetResourceType().IsValid());
  EXPECT_TRUE(MFAApprovalResourceType("server_account_password_login").IsValid());
  EXPECT_FALSE(MFAApprovalResourceType("").IsValid());

  auto nulled = Read<MFAApprovalCreateRequest>(R"({"resource_type":"secret"})");
  // This reads into a record that already holds "secret". Null for a required field resets it to
  // the empty value instead of leaving the old one, whereas a number in the same place is an
  // error.
  ASSERT_TRUE(Unmarshal(R"({"resource_type":null,"resource_id":null})", nulled).has_value());
  EXPECT_EQ(nulled.GetResourceType(), "");
  MFAApprovalCreateRequest bad;
  EXPECT_FALSE(Unmarshal(R"({"resource_type":7})", bad).has_value());

  auto state = Read<MFAApprovalState>(R"({"state":"anything at all"})");
  EXPECT_EQ(Json(state), R"({"state":"anything at all"})");
}

TEST(ManagedServerPrivilegeValueTest, ChoosesTheMemberByType) {
  // GetActualInstance index: RDP checkout 1, SSH checkout 2, reveal 3, rotate 4.
  const std::pair<const char*, std::size_t> cases[] = {
      {"SecurityPolicyPasswordCheckoutRDPPrivilege", 1},
      {"SecurityPolicyPasswordCheckoutSSHPrivilege", 2},
      {"SecurityPolicyRevealPasswordPrivilege", 3},
      {"SecurityPolicyRotatePasswordPrivilege", 4},
      {"password_checkout_rdp", 1},
      {"password_checkout_ssh", 2},
      {"reveal_password", 3},
      {"rotate_password", 4},
      {"Rotate_Password", 0},
  };
  // A text that names no member still reads, with index 0 and Unknown set. The input holds only
  // _type, so the last check looks for that pair and leaves open which other keys the member
  // writes.
  for (const auto& [text, member] : cases) {
    const std::string in = std::string(R"({"_type":")") + text + R"("})";
    ManagedServerAccountPrivilegeContainerPrivilegeValue v;
    ASSERT_TRUE(v.UnmarshalJSON(in)) << in;
    EXPECT_EQ(v.GetActualInstance().index(), member) << in;
    EXPECT_EQ(v.Unknown.has_value(), member == 0) << in;
    EXPECT_NE(Json(v).find(std::string(R"("_type":")") + text + "\""), std::string::npos) << in;
  }

  ManagedServerAccountPrivilegeContainerPrivilegeValue upper;
  // The key name is matched by case as well as the value. With _TYPE the union sees no
  // discriminator, even though the rest of the body looks like a reveal privilege.
  ASSERT_TRUE(upper.UnmarshalJSON(R"({"_TYPE":"reveal_password","reveal_password":true})"));
  EXPECT_TRUE(upper.Unknown.has_value());

  ManagedServerAccountPrivilegeContainerPrivilegeValue bad;
  // The string "true" is not converted to a boolean, and the named member's failure is reported
  // instead of being kept as Unknown.
  auto st = bad.UnmarshalJSON(R"({"_type":"reveal_password","reveal_password":"true"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("failed to unmarshal ManagedServerAccountPrivilegeContainerPrivilegeValue as "
                                       "SecurityPolicyRevealPasswordPrivilege: ",
                                       0),
            0u)
      << st.error().Message();

  // With two members filled in, the fixed member order decides, not the order of assignment: SSH
  // checkout is 2 and reveal is 3, so 2 wins although reveal was set first. Code that switches
  // members must clear the old one.
  ManagedServerAccountPrivilegeContainerPrivilegeValue both;
  both.SecurityPolicyRevealPasswordPrivilege.emplace();
  both.SecurityPolicyPasswordCheckoutSSHPrivilege.emplace();
  EXPECT_EQ(both.GetActualInstance().index(), 2u);

  // privilege_type and the _type inside the value disagree on purpose. The union looks only at its
  // own _type, and the container writes both back without reconciling them.
  auto c = Read<ManagedServerAccountPrivilegeContainer>(
      R"({"privilege_type":"reveal_password","privilege_value":{"_type":"rotate_password","rotate_password":true}})");
  ASSERT_TRUE(c.GetPrivilegeValue().SecurityPolicyRotatePasswordPrivilege.has_value());
  EXPECT_EQ(Json(c),
            R"({"privilege_type":"reveal_password","privilege_value":{"_type":"rotate_password","rotate_password":true}})");
  // A union with no member and no Unknown has nothing to write. The container passes that failure
  // on, although a container whose value was never set encodes as {}.
  ManagedServerAccountPrivilegeContainer empty_value;
  empty_value.SetPrivilegeValue(ManagedServerAccountPrivilegeContainerPrivilegeValue());
  EXPECT_FALSE(empty_value.MarshalJSON().has_value());
}

}  // namespace
}  // namespace xrm
