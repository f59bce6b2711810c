// The list envelopes: each one's element type and whether its list is
// required, the list of lists, and the listings the secret relay reads
// (every element, in the order received; no list is an empty list).
#include <gtest/gtest.h>

#include <type_traits>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Envelope, element: a wrong element type fails the build.
#define ENVELOPE_OF(Envelope, Element) \
  static_assert(std::is_same_v<decltype(Envelope::List), std::optional<std::vector<Element>>>, #Envelope)

// Pins the list envelopes in two stages. The assertions here fix each List member's element type
// at compile time; the tests below then read small bodies and compare what is written back, which
// shows whether a missing list is dropped or becomes null. The assertions cannot show that
// difference, because List is a std::optional in both kinds. The remaining tests cover nested
// lists, the resource group record and the listings whose order matters, each on records of its
// own.
ENVELOPE_OF(ListAccessReportsResponse, std::optional<std::vector<AccessReport>>);
// CredentialVersion serves five envelopes, for accounts and for secrets alike.
// CredentialVerification, used further down, is a different type despite the similar name.
ENVELOPE_OF(ListActiveDirectoryAccountCredentialVersionsResponse, CredentialVersion);
ENVELOPE_OF(ListActiveDirectoryAccountRulesResponse, ActiveDirectoryAccountRuleResponse);
// Active Directory accounts come in four element types: this one, the one with UAMs on the next
// line, the plain account in the two security admin listings, and the one with settings in the
// project listing. Code written for one envelope does not fit another.
ENVELOPE_OF(ListActiveDirectoryAccountsEndUserResponse, ActiveDirectoryAccountEndUserList);
ENVELOPE_OF(ListActiveDirectoryAccountsResponse, ActiveDirectoryAccountWithUAMs);
ENVELOPE_OF(ListActiveDirectoryConnectionsResponse, ActiveDirectoryConnection);
ENVELOPE_OF(ListActiveDirectoryDomainsResponse, ActiveDirectoryDomain);
ENVELOPE_OF(ListADCredentialVerificationsResponse, CredentialVerification);
ENVELOPE_OF(ListAllActiveDirectoryAccountsForDelegatedSecurityAdminResponse, ActiveDirectoryAccount);
ENVELOPE_OF(ListAllActiveDirectoryAccountsForSecurityAdminResponse, ActiveDirectoryAccount);
ENVELOPE_OF(ListAllCheckedOutResourcesByAdminResponse, CheckedOutResourceByAdminDetails);
ENVELOPE_OF(ListAllCheckedOutResourcesByUserResponse, CheckedOutResourceByUserDetails);
ENVELOPE_OF(ListAllBrenvoPeoplestoreAccountsForDelegatedSecurityAdminResponse, BrenvoPeoplestoreAccount);
ENVELOPE_OF(ListAllBrenvoPeoplestoreAccountsForSecurityAdminResponse, BrenvoPeoplestoreAccount);
ENVELOPE_OF(ListAllSaasAppAccountsForDelegatedSecurityAdminResponse, SaasAppAccount);
ENVELOPE_OF(ListAllSaasAppAccountsForSecurityAdminResponse, SaasAppAccount);
// The server account resource listings hold PolicyResource, not the ServerAccounts element that
// the per-project and per-server listings use.
ENVELOPE_OF(ListAllServerAccountResourcesForDelegatedSecurityAdminResponse, PolicyResource);
ENVELOPE_OF(ListAllServerAccountResourcesForSecurityAdminResponse, PolicyResource);
ENVELOPE_OF(ListAllServersForAdminResponse, Server);
ENVELOPE_OF(ListAppInstancesForTeamResponse, SaasApplicationInstance);
ENVELOPE_OF(ListAssignmentsResponse, Assignment);
ENVELOPE_OF(ListAttributeOptionsResponse, AttributeOption);
ENVELOPE_OF(ListClientsResponse, Client);
ENVELOPE_OF(ListDatabaseAccountCredentialVersionsResponse, CredentialVersion);
ENVELOPE_OF(ListGroupAttributesResponse, TeamGroupAttribute);
// The forbidden answers checked here carry UserAccessMethod elements, not the items that were
// asked for, so their lists must not be handled like those of the matching success answer.
ENVELOPE_OF(ListMoveDestinationsForbiddenResponse, UserAccessMethod);
ENVELOPE_OF(ListBrenvoPeoplestoreAccountCredentialVersionsResponse, CredentialVersion);
ENVELOPE_OF(ListRelationshipsResponse, Relationship);
ENVELOPE_OF(ListResourceGroupProjectActiveDirectoryAccountsResponse, ActiveDirectoryAccountWithSettings);
ENVELOPE_OF(ListResourceGroupProjectBrenvoPeoplestoreAccountsResponse, BrenvoPeoplestoreAccountWithSettings);
ENVELOPE_OF(ListResourceGroupProjectSaasAppAccountsResponse, SaasAppAccountWithSettings);
ENVELOPE_OF(ListResourceGroupProjectServerEnrollmentTokensResponse, ServerEnrollmentToken);

ENVELOPE_OF(ListDatabaseAccountRulesResponse, DatabaseAccountRuleResponse);
// Database accounts also change type with the listing: end user, general and project envelopes
// each have their own element.
ENVELOPE_OF(ListDatabaseAccountsEndUserResponse, DatabaseAccountEndUserList);
ENVELOPE_OF(ListDatabaseAccountsResponse, DatabaseAccountResponse);
ENVELOPE_OF(ListDatabaseConnectionsEndUserResponse, DatabaseConnectionEndUser);
ENVELOPE_OF(ListDatabaseConnectionsResponse, DatabaseConnectionWithRuleAndAccountCountResponse);
ENVELOPE_OF(ListGatewaySetupTokensResponse, GatewaySetupToken);
ENVELOPE_OF(ListGatewaysResponse, GatewayAgent);
ENVELOPE_OF(ListGroupsResponse, Group);
ENVELOPE_OF(ListInfrastructureOrchestratorReferencesResponse, InfrastructureOrchestratorReference);
ENVELOPE_OF(ListInfrastructureOrchestratorsResponse, InfrastructureOrchestrator);
ENVELOPE_OF(ListResourceGroupProjectDatabaseAccountsResponse, DatabaseAccountInProject);

ENVELOPE_OF(ListResourceGroupProjectServersResponse, Server);
ENVELOPE_OF(ListResourceGroupProjects, Project);
ENVELOPE_OF(ListResourceGroupServersResponse, Server);
// Despite its prefix, ListResourceGroup is a single element and not an envelope; its own fields
// are tested near the end of this file.
ENVELOPE_OF(ListResourceGroupsResponse, ListResourceGroup);
ENVELOPE_OF(ListRolesResponse, Roles);
ENVELOPE_OF(ListSaasAppAccountCredentialVersionsResponse, CredentialVersion);
ENVELOPE_OF(ListSaasApplicationsAccessibleByUserResponse, SaasApplicationInstance);
ENVELOPE_OF(ListSaasCredentialVerificationsResponse, CredentialVerification);
ENVELOPE_OF(ListSecretCredentialVersionsForbiddenResponse, UserAccessMethod);
ENVELOPE_OF(ListSecretCredentialVersionsResponse, CredentialVersion);
ENVELOPE_OF(ListSecretFolderItemsForbiddenResponse, UserAccessMethod);
// Five secret and folder listings share this element type, so a change to it reaches all of them.
ENVELOPE_OF(ListSecretFolderItemsResponse, SecretOrFolderListResponse);
ENVELOPE_OF(ListSecretTemplatesResponse, SecretTemplateResponse);
ENVELOPE_OF(ListSecurityPoliciesResponse, SecurityPolicy);
// ServerAccounts is one element here, plural name or not.
ENVELOPE_OF(ListServerAccountsForProjectResponse, ServerAccounts);
ENVELOPE_OF(ListServerAccountsForServerResponse, ServerAccounts);
ENVELOPE_OF(ListServersResponse, Server);
ENVELOPE_OF(ListServiceAccountsEndUserResponse, ServiceAccountEndUser);
ENVELOPE_OF(ListServiceUserKeysResponse, ServiceUserKey);
// Service users are listed as ordinary User records, the same element as in the user and group
// member listings.
ENVELOPE_OF(ListServiceUsersResponse, User);
ENVELOPE_OF(ListStagedServiceAccountsResponse, StagedServiceAccount);
ENVELOPE_OF(ListSudoCommandBundleResponse, SudoCommandBundle);
ENVELOPE_OF(ListTeamUserAttributeConflictsResponse, TeamUserAttributeConflict);
ENVELOPE_OF(ListTopLevelSecretFoldersForProjectForbiddenResponse, UserAccessMethod);
ENVELOPE_OF(ListTopLevelSecretFoldersForProjectResponse, SecretOrFolderListResponse);
ENVELOPE_OF(ListTopLevelSecretFoldersForTeamResponse, SecretOrFolderListResponse);
ENVELOPE_OF(ListTopLevelSecretFoldersForUserResponse, SecretOrFolderListResponse);
ENVELOPE_OF(ListTopLevelSecretFoldersInResourceGroupResponse, SecretOrFolderListResponse);
// The three UAM listings share an element type but not the rule for a missing list: this one and
// the service account one require it, the database one does not.
ENVELOPE_OF(ListUAMForActiveDirectoryAccountResponse, UserAccessMethod);
ENVELOPE_OF(ListUAMForDatabaseAccountResponse, UserAccessMethod);
ENVELOPE_OF(ListUAMForServiceAccountResponse, UserAccessMethod);
ENVELOPE_OF(ListUserAttributesResponse, TeamUserAttribute);
ENVELOPE_OF(ListUserGroupsResponse, Group);
ENVELOPE_OF(ListUsersInGroupResponse, User);
ENVELOPE_OF(ListUsersResponse, User);
ENVELOPE_OF(ListWorkloadConnectionAPIKeys, WorkloadConnectionAPIKey);
ENVELOPE_OF(ListWorkloadConnectionsResponse, WorkloadConnection);
ENVELOPE_OF(ListWorkloadRolesResponse, WorkloadRoleWithServerUsername);

#undef ENVELOPE_OF

// Tests for a HasList callable on a const record. StateOf can then be instantiated for envelopes
// that lack the method, where a direct call would not compile.
template <typename T>
concept HasHasList = requires(const T& t) { t.HasList(); };

// What one envelope does with no list and with an empty one. The same struct holds the observed
// and the expected behaviour, so the two can be compared field by field.
struct ListState {
  std::string without_list;  // written after reading {"list":null}
  std::string empty_list;    // written after reading {"list":[]}
  bool has_list_accessor;
  bool ok_without_list;  // GetListOk().second with no list
};

// Builds both records from JSON and not by hand, so the reader and the writer of the envelope are
// exercised together.
template <typename T>
ListState StateOf() {
  // The extra "next" key is there to be ignored: an optional envelope must still write {}
  // afterwards.
  T none = Read<T>(R"({"list":null,"next":"x"})");
  // The upper-case key must match the list member without regard to case, and it is written back
  // in lower case. This differs from discriminator texts, which have to match exactly.
  T empty = Read<T>(R"({"LIST":[]})");
  // The braces fill ListState in declaration order. The last two values are both bool, so swapping
  // them would still compile.
  return {Json(none), Json(empty), HasHasList<T>, none.GetListOk().second};
}

// An optional list is left out when there is none; a required one is
// written as null and has no presence test.
TEST(ListEnvelopesTest, OptionalAndRequiredLists) {
  // Optional kind: null on input is the same as no key at all, so the output is {} and the Ok
  // getter reports false.
  const ListState optional{"{}", R"({"list":[]})", true, false};
  // Required kind: the Ok getter reports true even though there is no list, so its second value
  // says nothing about whether elements exist.
  const ListState required{R"({"list":null})", R"({"list":[]})", false, true};
  struct Case {
    const char* name;
    ListState got;
    // A reference to one of the two expected states above, which therefore have to outlive the
    // table.
    const ListState& want;
  };
// #T turns the type name into the label shown on failure. StateOf runs while the table is being
// built, so a failed read is reported before the loop starts and without that label.
#define CASE(T, want) {#T, StateOf<T>(), want}
  // A new envelope needs a row here as well as an element assertion above, since neither check
  // covers the other. The last five rows have no such assertion, so only their list behaviour is
  // pinned. Five envelopes are required: the two credential verification listings, the UAM
  // listings for Active Directory and service accounts, and MoveDestinationsResponse.
  const Case cases[] = {
      CASE(ListAccessReportsResponse, optional),
      CASE(ListActiveDirectoryAccountCredentialVersionsResponse, optional),
      CASE(ListActiveDirectoryAccountRulesResponse, optional),
      CASE(ListActiveDirectoryAccountsEndUserResponse, optional),
      CASE(ListActiveDirectoryAccountsResponse, optional),
      CASE(ListActiveDirectoryConnectionsResponse, optional),
      CASE(ListActiveDirectoryDomainsResponse, optional),
      CASE(ListADCredentialVerificationsResponse, required),
      CASE(ListAllActiveDirectoryAccountsForDelegatedSecurityAdminResponse, optional),
      CASE(ListAllActiveDirectoryAccountsForSecurityAdminResponse, optional),
      CASE(ListAllCheckedOutResourcesByAdminResponse, optional),
      CASE(ListAllCheckedOutResourcesByUserResponse, optional),
      CASE(ListAllBrenvoPeoplestoreAccountsForDelegatedSecurityAdminResponse, optional),
      CASE(ListAllBrenvoPeoplestoreAccountsForSecurityAdminResponse, optional),
      CASE(ListAllSaasAppAccountsForDelegatedSecurityAdminResponse, optional),
      CASE(ListAllSaasAppAccountsForSecurityAdminResponse, optional),
      CASE(ListAllServerAccountResourcesForDelegatedSecurityAdminResponse, optional),
      CASE(ListAllServerAccountResourcesForSecurityAdminResponse, optional),
      CASE(ListAllServersForAdminResponse, optional),
      CASE(ListAppInstancesForTeamResponse, optional),
      CASE(ListAssignmentsResponse, optional),
      CASE(ListAttributeOptionsResponse, optional),
      CASE(ListClientsResponse, optional),
      CASE(ListDatabaseAccountCredentialVersionsResponse, optional),
      CASE(ListGroupAttributesResponse, optional),
      CASE(ListMoveDestinationsForbiddenResponse, optional),
      CASE(ListBrenvoPeoplestoreAccountCredentialVersionsResponse, optional),
      CASE(ListRelationshipsResponse, optional),
      CASE(ListResourceGroupProjectActiveDirectoryAccountsResponse, optional),
      CASE(ListResourceGroupProjectBrenvoPeoplestoreAccountsResponse, optional),
      CASE(ListResourceGroupProjectSaasAppAccountsResponse, optional),
      CASE(ListResourceGroupProjectServerEnrollmentTokensResponse, optional),
      CASE(ListDatabaseAccountRulesResponse, optional),
      CASE(ListDatabaseAccountsEndUserResponse, optional),
      CASE(ListDatabaseAccountsResponse, optional),
      CASE(ListDatabaseConnectionsEndUserResponse, optional),
      CASE(ListDatabaseConnectionsResponse, optional),
      CASE(ListGatewaySetupTokensResponse, optional),
      CASE(ListGatewaysResponse, optional),
      CASE(ListGroupsResponse, optional),
      CASE(ListInfrastructureOrchestratorReferencesResponse, optional),
      CASE(ListInfrastructureOrchestratorsResponse, optional),
      CASE(ListResourceGroupProjectDatabaseAccountsResponse, optional),
      CASE(ListResourceGroupProjectServersResponse, optional),
      CASE(ListResourceGroupProjects, optional),
      CASE(ListResourceGroupServersResponse, optional),
      CASE(ListResourceGroupsResponse, optional),
      CASE(ListRolesResponse, optional),
      CASE(ListSaasAppAccountCredentialVersionsResponse, optional),
      CASE(ListSaasApplicationsAccessibleByUserResponse, optional),
      CASE(ListSaasCredentialVerificationsResponse, required),
      CASE(ListSecretCredentialVersionsForbiddenResponse, optional),
      CASE(ListSecretCredentialVersionsResponse, optional),
      CASE(ListSecretFolderItemsForbiddenResponse, optional),
      CASE(ListSecretFolderItemsResponse, optional),
      CASE(ListSecretTemplatesResponse, optional),
      CASE(ListSecurityPoliciesResponse, optional),
      CASE(ListServerAccountsForProjectResponse, optional),
      CASE(ListServerAccountsForServerResponse, optional),
      CASE(ListServersResponse, optional),
      CASE(ListServiceAccountsEndUserResponse, optional),
      CASE(ListServiceUserKeysResponse, optional),
      CASE(ListServiceUsersResponse, optional),
      CASE(ListStagedServiceAccountsResponse, optional),
      CASE(ListSudoCommandBundleResponse, optional),
      CASE(ListTeamUserAttributeConflictsResponse, optional),
      CASE(ListTopLevelSecretFoldersForProjectForbiddenResponse, optional),
      CASE(ListTopLevelSecretFoldersForProjectResponse, optional),
      CASE(ListTopLevelSecretFoldersForTeamResponse, optional),
      CASE(ListTopLevelSecretFoldersForUserResponse, optional),
      CASE(ListTopLevelSecretFoldersInResourceGroupResponse, optional),
      CASE(ListUAMForActiveDirectoryAccountResponse, required),
      CASE(ListUAMForDatabaseAccountResponse, optional),
      CASE(ListUAMForServiceAccountResponse, required),
      CASE(ListUserAttributesResponse, optional),
      CASE(ListUserGroupsResponse, optional),
      CASE(ListUsersInGroupResponse, optional),
      CASE(ListUsersResponse, optional),
      CASE(ListWorkloadConnectionAPIKeys, optional),
      CASE(ListWorkloadConnectionsResponse, optional),
      CASE(ListWorkloadRolesResponse, optional),
      CASE(MoveDestinationsResponse, required),
      CASE(DeleteSecretForbiddenResponse, optional),
      CASE(DeleteSecretFolderForbiddenResponse, optional),
      CASE(GetSecretForbiddenResponse, optional),
      CASE(GetSecretFolderForbiddenResponse, optional),
  };
#undef CASE
  // EXPECT and not ASSERT, so one wrong envelope does not hide the others; the name tells which
  // row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.without_list, c.want.without_list) << c.name;
    EXPECT_EQ(c.got.empty_list, c.want.empty_list) << c.name;
    EXPECT_EQ(c.got.has_list_accessor, c.want.has_list_accessor) << c.name;
    EXPECT_EQ(c.got.ok_without_list, c.want.ok_without_list) << c.name;
  }

  // Null is accepted as no list, but a value of another JSON type is an error: neither a string
  // nor an object is taken for a list.
  ListGroupsResponse bad;
  EXPECT_FALSE(Unmarshal(R"({"list":"groups"})", bad).has_value());
  EXPECT_FALSE(Unmarshal(R"({"list":{}})", bad).has_value());
  ListUAMForServiceAccountResponse set_none;
  // Clearing a required list is allowed and does not make the write fail; the key goes out as
  // null.
  set_none.SetList(std::nullopt);
  EXPECT_EQ(Json(set_none), R"({"list":null})");
}

TEST(ListEnvelopesTest, AccessReportsAreAListOfLists) {
  const char* report =
      R"({"created_at":"2024-03-04T05:06:07Z","details":{"resource":{"id":"s1","resource_type":"server"}},)"
      R"("id":"r1","status":"CREATED","updated_at":"2024-03-04T05:06:08Z"})";
  // Three inner lists, one of each kind: empty, holding one report, and null. The keys inside the
  // report are already sorted, so the output can be compared with this very text.
  const std::string in = std::string(R"({"list":[[],[)") + report + "],null]}";
  auto r = Read<ListAccessReportsResponse>(in);
  const auto list = r.GetList();
  ASSERT_EQ(list.size(), 3u);
  // These assertions stop the test before an empty optional is dereferenced, which would be
  // undefined behaviour.
  ASSERT_TRUE(list[0].has_value());
  EXPECT_TRUE(list[0]->empty());
  ASSERT_TRUE(list[1].has_value());
  ASSERT_EQ(list[1]->size(), 1u);
  EXPECT_EQ(list[1]->at(0).GetId(), "r1");
  // A null inner list stays without a value and is not merged with the empty one at index 0. Both
  // forms survive the write below.
  EXPECT_FALSE(list[2].has_value());
  EXPECT_EQ(Json(r), in);

  // A report placed directly in the outer list must be refused, since an object is not wrapped
  // into a list of one.
  ListAccessReportsResponse flat;
  EXPECT_FALSE(Unmarshal(std::string(R"({"list":[)") + report + "]}", flat).has_value());
}

TEST(ListResourceGroupTest, OptionalMembers) {
  auto g = Read<ListResourceGroup>(R"({"name":"rg"})");
  // Only members present in the body count as set, and only those are written.
  EXPECT_TRUE(g.HasName());
  EXPECT_FALSE(g.HasId());
  EXPECT_EQ(Json(g), R"({"name":"rg"})");
  // The setters chain. An empty description still counts as set and is written as "", while the
  // keys come out sorted whatever the order of the calls.
  g.SetId("1").SetTeamId("t").SetDescription("");
  EXPECT_EQ(Json(g), R"({"description":"","id":"1","name":"rg","team_id":"t"})");
}

// What the secret relay reads: every element in the order of the answer,
// duplicates included, and an empty list when the answer holds none.
TEST(RelayListingsTest, ElementsInAnswerOrder) {
  // The id d2 comes first and again last, the second time without a status. Three elements must
  // remain: nothing is sorted, merged or dropped as a repeat.
  auto domains = Read<ListActiveDirectoryDomainsResponse>(
      R"({"list":[{"id":"d2","domain":"corp.example","status":"connected","brenvo_app_instance_id":"a"},)"
      R"({"id":"d1","domain":"lab.example","status":"disconnected"},{"id":"d2","domain":"corp.example"}],)"
      R"("next_page":"p2"})");
  std::vector<std::string> ids;
  for (const auto& d : domains.GetList()) ids.push_back(d.GetId());
  EXPECT_EQ(ids, (std::vector<std::string>{"d2", "d1", "d2"}));
  // Index 1 is still the second element of the answer, so positions can be relied on.
  EXPECT_EQ(domains.GetList()[1].GetDomain(), "lab.example");

  // acc-9 comes before acc-1, so sorting by id would swap them and fail. The second element lacks
  // checkout_details and is kept all the same.
  auto accounts = Read<ListActiveDirectoryAccountsEndUserResponse>(
      R"({"list":[{"account":{"id":"acc-9","username":"svc-backup","availability_status":"AVAILABLE"},)"
      R"("checkout_details":{"checkout_enabled":true}},{"account":{"id":"acc-1","username":"svc-web"}}]})");
  // Asserting the size first keeps the indexing below within bounds.
  ASSERT_EQ(accounts.GetList().size(), 2u);
  EXPECT_EQ(accounts.GetList()[0].GetAccount().GetId(), "acc-9");
  EXPECT_EQ(accounts.GetList()[1].GetAccount().GetId(), "acc-1");

  // The second application has no id, yet it keeps its place and its name can be read.
  auto apps = Read<ListSaasApplicationsAccessibleByUserResponse>(
      R"({"list":[{"app_instance_name":"crm","app_instance_id":"i1"},{"app_instance_name":"erp"}]})");
  ASSERT_EQ(apps.GetList().size(), 2u);
  EXPECT_EQ(apps.GetList()[1].GetAppInstanceName(), "erp");

  // The user name sits one level down, in the element's account record.
  auto service_accounts =
      Read<ListServiceAccountsEndUserResponse>(R"({"list":[{"account":{"id":"s1","username":"bot"}}]})");
  ASSERT_EQ(service_accounts.GetList().size(), 1u);
  EXPECT_EQ(service_accounts.GetList()[0].GetAccount().GetUsername(), "bot");

  // The element carries a nested details object with a "_type" key of its own. Only its identity
  // is checked here, which shows that the nested object does not make the read fail.
  auto uams = Read<ListUAMForActiveDirectoryAccountResponse>(
      R"({"list":[{"identity":"svc-backup","user_access_type":"active_directory_account",)"
      R"("details":{"_type":"active_directory_account","account_id":"acc-9"}}]})");
  ASSERT_EQ(uams.GetList().size(), 1u);
  EXPECT_EQ(uams.GetList()[0].GetIdentity(), "svc-backup");
}

// An empty object, a null list and a body that is just null all read successfully, so a caller can
// loop over GetList without a presence check first. The records are declared inside the loop, so
// nothing left from one input can affect the next.
TEST(RelayListingsTest, NoListIsAnEmptyList) {
  for (const char* in : {"{}", R"({"list":null})", "null"}) {
    ListActiveDirectoryDomainsResponse domains;
    ASSERT_TRUE(Unmarshal(in, domains)) << in;
    EXPECT_TRUE(domains.GetList().empty()) << in;
    // Asked only of an optional envelope: the UAM envelopes used below have required lists and no
    // HasList.
    EXPECT_FALSE(domains.HasList()) << in;
    ListActiveDirectoryAccountsEndUserResponse accounts;
    ASSERT_TRUE(Unmarshal(in, accounts)) << in;
    EXPECT_TRUE(accounts.GetList().empty()) << in;
    // A required list is no stricter on reading: a missing key is not an error, and the getter
    // still gives an empty list.
    ListUAMForServiceAccountResponse uams;
    ASSERT_TRUE(Unmarshal(in, uams)) << in;
    EXPECT_TRUE(uams.GetList().empty()) << in;
    ListUAMForActiveDirectoryAccountResponse ad_uams;
    ASSERT_TRUE(Unmarshal(in, ad_uams)) << in;
    EXPECT_TRUE(ad_uams.GetList().empty()) << in;
  }
}

}  // namespace
}  // namespace xrm
