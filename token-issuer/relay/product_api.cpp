// The fetchers' product calls through the SDK's generated operations. Each
// answer keeps the response's status next to the error, which is how the
// fetchers choose their codes.
#include "client/xrm/ops/ops.h"
#include "token-issuer/relay/account_api.h"
#include "token-issuer/relay/static_secret_fetcher.h"

namespace brenvix::relay {
namespace {

// The outcome of an operation, with `convert` applied to a decoded result.
template <typename To, typename From, typename F>
ProductAnswer<To> Convert(xrm::ExecuteResult<From> r, F convert) {
  // Status, error and result are filled independently, so a caller can meet a status together with
  // an error, or a status with neither error nor result. The result has to be tested before it is
  // read, even when CallFailure reports nothing.
  ProductAnswer<To> a;
  // Without a response the status stays empty, which CallFailure reads as no answer and reports
  // without a code.
  if (r.response) a.status = r.response->status;
  a.error = std::move(r.error);
  // The test is on a.error because r.error has just been moved from. A result that arrives beside
  // an error is dropped, so convert runs on successful calls only.
  if (!a.error && r.result) a.result = convert(*r.result);
  return a;
}

template <typename T>
ProductAnswer<T> Keep(xrm::ExecuteResult<T> r) {
  // Convert owns its copy of the outcome and hands over a mutable result, so the value can be
  // moved out instead of copied.
  return Convert<T>(std::move(r), [](T& v) { return std::move(v); });
}

// A service group of the client, whether the client holds it as such or
// behind a handle that yields it.
template <typename M>
decltype(auto) GroupOf(const M& member) {
  // The choice is made at compile time, and the branch not taken is never instantiated, so a group
  // without operator* still compiles. The return type keeps references, so a group held directly
  // in the client is used in place and must not outlive that client.
  if constexpr (requires { *member; }) {
    return *member;
  } else {
    return (member);
  }
}

template <typename Entry>
std::optional<ListedAccountDetails> DetailsOf(const std::optional<Entry>& account) {
  // A missing account stays an empty optional instead of being dropped, so the converted list
  // keeps the length of the product's list and its reader must test each entry.
  if (!account) return std::nullopt;
  return ListedAccountDetails{account->Id, account->Username, account->AccountStatusDetail};
}

}  // namespace

// The two calls run in order: resolving turns names into ids, and revealing takes those ids. The
// lambdas capture nothing and receive the client as an argument, so one API value can serve
// callers with different hosts and tokens.
StaticSecretAPI DefaultStaticSecretAPI() {
  StaticSecretAPI api;
  api.ResolveSecretOrFolder = [](const Context& ctx, xrm::APIClient& client,
                                 const std::string& team,
                                 const xrm::ResolveSecretOrFolderRequest& body) {
    return Keep(GroupOf(client.SecretsAPI).ResolveSecretOrFolder(ctx, team)
                    .ResolveSecretOrFolderRequest(body)
                    .Execute());
  };
  api.RevealSecret = [](const Context& ctx, xrm::APIClient& client, const std::string& team,
                        const SecretIDs& ids, const xrm::SecretRevealRequest& body) {
    // The three ids become path segments in this order, as in
    // /resource_groups/rg-1/projects/pr-1/secrets/sec-1. All are strings, so a swapped pair would
    // compile and address the wrong secret.
    return Keep(GroupOf(client.SecretsAPI)
                    .RevealSecret(ctx, team, ids.ResourceGroupID, ids.ProjectID, ids.SecretID)
                    .SecretRevealRequest(body)
                    .Execute());
  };
  return api;
}

// The four calls form a chain: a domain's id leads to its accounts, an account's id to its access
// methods, and one of those methods goes into the reveal. AccountAPI has the same shape for SaaS
// apps, so the lambdas here map the directory's own types onto the shared ones.
AccountAPI DefaultADAccountAPI() {
  AccountAPI api;
  api.ListParents = [](const Context& ctx, xrm::APIClient& client, const std::string& team,
                       const std::string& filter) {
    // The filter travels as the query parameter domain, for example ?domain=CORP.
    return Convert<std::vector<ListedParent>>(
        GroupOf(client.ActiveDirectoryAccountsAPI).ListActiveDirectoryDomains(ctx, team)
            .Domain(filter)
            .Execute(),
        [](const xrm::ListActiveDirectoryDomainsResponse& r) {
          std::vector<ListedParent> out;
          // The domain name becomes the parent's name, so it can be compared in the same way as an
          // app instance's name.
          for (const auto& d : r.GetList()) out.push_back({d.Id, d.Domain});
          return out;
        });
  };
  api.ListAccounts = [](const Context& ctx, xrm::APIClient& client, const std::string& team,
                        const std::string& parent, const std::string& filter) {
    return Convert<std::vector<ListedAccount>>(
        GroupOf(client.ActiveDirectoryAccountsAPI).ListActiveDirectoryAccountsEndUser(ctx, team, parent)
            .AccountName(filter)
            .Execute(),
        [](const xrm::ListActiveDirectoryAccountsEndUserResponse& r) {
          std::vector<ListedAccount> out;
          // Entries without an account are kept as empty ones, as DetailsOf explains.
          for (const auto& e : r.GetList()) out.push_back({DetailsOf(e.Account)});
          return out;
        });
  };
  api.ListUserAccessMethods = [](const Context& ctx, xrm::APIClient& client,
                                 const std::string& team, const std::string& parent,
                                 const std::string& account, const std::string& privilege) {
    // The access methods are passed on whole, not cut down to a few fields, because the reveal
    // request carries one of them back to the product.
    return Convert<std::vector<xrm::UserAccessMethod>>(
        GroupOf(client.ActiveDirectoryAccountsAPI).ListUAMForActiveDirectoryAccount(ctx, team, parent,
                                                                           account)
            .PrivilegeType(privilege)
            .Execute(),
        [](const xrm::ListUAMForActiveDirectoryAccountResponse& r) { return r.GetList(); });
  };
  api.RevealPassword = [](const Context& ctx, xrm::APIClient& client, const std::string& team,
                          const std::string& parent, const std::string& account,
                          const AccountRevealRequest& req) {
    // The public key tells the product what to encrypt to, so it must belong to the private key
    // that later opens the answer.
    xrm::ActiveDirectoryAccountsRevealCredentialsRequest body;
    body.PublicKey = req.PublicKey;
    body.UserAccessMethod = req.UserAccessMethod;
    return Convert<AccountRevealAnswer>(
        GroupOf(client.ActiveDirectoryAccountsAPI)
            .RevealActiveDirectoryAccountPassword(ctx, team, parent, account)
            .ActiveDirectoryAccountsRevealCredentialsRequest(std::move(body))
            .Execute(),
        [](const xrm::ActiveDirectoryAccountsRevealCredentialsResponse& r) {
          // Only the JWE is kept, and it is still encrypted; opening it is left to the holder of
          // the private key.
          return AccountRevealAnswer{r.PasswordJwe};
        });
  };
  return api;
}

// Follows the same chain as the directory accounts, with app instances as the parents. The paths,
// filter parameters and body types differ, so a change to the shared shape has to be made in both
// factories.
AccountAPI DefaultSaaSAppAPI() {
  AccountAPI api;
  api.ListParents = [](const Context& ctx, xrm::APIClient& client, const std::string& team,
                       const std::string& filter) {
    // The filter is sent as contains here and as username in the account listing, where the
    // directory calls use domain and account_name.
    return Convert<std::vector<ListedParent>>(
        GroupOf(client.SaasAppAccountsAPI).ListSaasApplicationsAccessibleByUser(ctx, team)
            .Contains(filter)
            .Execute(),
        [](const xrm::ListSaasApplicationsAccessibleByUserResponse& r) {
          std::vector<ListedParent> out;
          for (const auto& a : r.GetList()) out.push_back({a.AppInstanceId, a.AppInstanceName});
          return out;
        });
  };
  api.ListAccounts = [](const Context& ctx, xrm::APIClient& client, const std::string& team,
                        const std::string& parent, const std::string& filter) {
    return Convert<std::vector<ListedAccount>>(
        GroupOf(client.SaasAppAccountsAPI).ListSaaSApplicationServiceAccountsEndUser(ctx, team, parent)
            .Username(filter)
            .Execute(),
        [](const xrm::ListServiceAccountsEndUserResponse& r) {
          std::vector<ListedAccount> out;
          for (const auto& e : r.GetList()) {
            // The optional is spelled out because DetailsOf deduces its type from an optional and
            // template deduction performs no conversions; a plain account would not match.
            out.push_back({DetailsOf(std::optional<xrm::ServiceAccountEndUserAccount>(e.Account))});
          }
          return out;
        });
  };
  api.ListUserAccessMethods = [](const Context& ctx, xrm::APIClient& client,
                                 const std::string& team, const std::string& parent,
                                 const std::string& account, const std::string& privilege) {
    return Convert<std::vector<xrm::UserAccessMethod>>(
        GroupOf(client.SaasAppAccountsAPI).ListUAMForSaaSApplicationAccount(ctx, team, parent, account)
            .PrivilegeType(privilege)
            .Execute(),
        [](const xrm::ListUAMForServiceAccountResponse& r) { return r.GetList(); });
  };
  api.RevealPassword = [](const Context& ctx, xrm::APIClient& client, const std::string& team,
                          const std::string& parent, const std::string& account,
                          const AccountRevealRequest& req) {
    // Holds the same two members as the directory's reveal body, but is a separate SDK type and is
    // set through Body.
    xrm::ServiceAccountsRevealCredentialsRequest body;
    body.PublicKey = req.PublicKey;
    body.UserAccessMethod = req.UserAccessMethod;
    return Convert<AccountRevealAnswer>(
        GroupOf(client.SaasAppAccountsAPI).RevealSaasAppAccountPassword(ctx, team, parent, account)
            .Body(std::move(body))
            .Execute(),
        [](const xrm::ServiceAccountsRevealCredentialsResponse& r) {
          return AccountRevealAnswer{r.PasswordJwe};
        });
  };
  return api;
}

}  // namespace brenvix::relay
