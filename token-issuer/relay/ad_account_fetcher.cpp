/*
 * Supplies the Active Directory side of the shared account fetcher: how one domain and one account
 * are picked from the product's listings, and the failure texts. The pick functions run inside the
 * cache loads, so their errors surface through the shared fetcher's lookup wrapping. The factory
 * binds them to a new fetcher through one constant table.
 */
#include "token-issuer/relay/ad_account_fetcher.h"

#include "platform/core/text.h"
#include "token-issuer/relay/account_reveal.h"
#include "token-issuer/relay/utils/account_status.h"

namespace brenvix::relay {

using conjurshared::kBrenvixBadResponse;
using conjurshared::kBrenvixInternalError;
using conjurshared::kBrenvixNotFound;

namespace {

Result<CachedID> PickDomain(const ParentKey& key, const std::vector<ListedParent>& list) {
  // The product's filter decides which domains match; exactly one must.
  if (list.empty()) {
    return Fail(CodedError(
        kBrenvixBadResponse,
        fmt::format("no Active Directory domain found matching {}", text::Quote(key.Name))));
  }
  // Names are not compared here, so two matches are refused even if one of them is exactly the
  // requested name.
  if (list.size() > 1) {
    return Fail(
        CodedError(kBrenvixBadResponse,
                   fmt::format("found {} Active Directory domains matching {}, expected exactly 1",
                               list.size(), text::Quote(key.Name))));
  }
  if (!list.front().ID) {
    return Fail(CodedError(kBrenvixBadResponse, fmt::format("Active Directory domain {} has no ID",
                                                            text::Quote(key.Name))));
  }
  return CachedID{*list.front().ID};
}

Result<CachedID> PickAccount(const AccountKey& key, const std::vector<ListedAccount>& list) {
  const std::string name = text::Quote(key.AccountName);
  if (list.empty()) {
    // A missing account is coded as not found, unlike a missing domain, which counts as a bad
    // response.
    return Fail(CodedError(kBrenvixNotFound,
                           fmt::format("no Active Directory account found matching {}", name)));
  }
  if (list.size() > 1) {
    return Fail(CodedError(
        kBrenvixBadResponse,
        fmt::format("found {} Active Directory accounts matching {}, expected exactly 1",
                    list.size(), name)));
  }
  const auto& account = list.front().Account;
  // Username is required along with the id because the status check below names the account by it.
  if (!account || !account->ID || !account->Username) {
    return Fail(CodedError(kBrenvixBadResponse,
                           "unable to reveal password, account information not available"));
  }
  // The status is checked when the id is loaded; a read answered from the cache does not repeat
  // it. The inner message uses the listed username, the outer one the requested name, so the two
  // can differ, as "SVC@corp" and "svc".
  utils::AccountStatusCheck check =
      utils::CheckAccountStatusDetail(account->AccountStatusDetail, *account->Username);
  if (!check.ok()) {
    // The transient flag decides the code: a rotation in progress gives a bad response, a failed
    // creation an internal error.
    if (check.transient) {
      return Fail(CodedError(
          kBrenvixBadResponse,
          fmt::format("transient error checking Active Directory account password for {}", name),
          check.error));
    }
    return Fail(CodedError(
        kBrenvixInternalError,
        fmt::format("permanent error checking Active Directory account password for {}", name),
        check.error));
  }
  return CachedID{*account->ID};
}

// Initialised by position, so the order must follow AccountFamily; several neighbours are plain
// texts, and a swap would still compile. Static storage lets fetchers keep its address. The final
// nullopt leaves JWE failures without a product code.
constexpr AccountFamily kActiveDirectory{
    PickDomain,
    PickAccount,
    DefaultADAccountAPI,
    "failed to list Active Directory domains",
    "failed to list Active Directory accounts",
    "failed to create Active Directory domain cache",
    "failed to create Active Directory account cache",
    "failed to resolve Active Directory domain",
    "failed to resolve Active Directory account",
    {"failed to reveal Active Directory account password",
     "failed to decrypt Active Directory account password", std::nullopt},
};

}  // namespace

Result<std::shared_ptr<ADAccountFetcher>> NewADAccountFetcher(const Context& ctx,
                                                             XRMClientFactory newClient,
                                                             AccountFetcherOptions options) {
  // Checked here, so a missing factory fails at construction instead of at the first load.
  if (!newClient) return Failf("NewADAccountFetcher called with nil NewClient");
  auto f = AccountFetcher::Make(ctx, kActiveDirectory, std::move(newClient), std::move(options));
  if (!f) return Fail(f.error());
  // The constructor is private and open to this friend function, which std::make_shared is not.
  return std::shared_ptr<ADAccountFetcher>(new ADAccountFetcher(std::move(*f)));
}

}  // namespace brenvix::relay
