/*
 * Supplies what is specific to SaaS applications for the shared AccountFetcher. Two pickers reduce
 * the product's listings to one instance ID and one account ID, refusing absent, ambiguous or
 * unusable entries. They are bundled with the default API and the error texts in one constant,
 * which the factory function hands to AccountFetcher::Make before wrapping the result.
 */
#include "token-issuer/relay/saas_app_fetcher.h"

#include "platform/core/text.h"
#include "token-issuer/relay/account_reveal.h"
#include "token-issuer/relay/utils/account_status.h"

namespace brenvix::relay {

using conjurshared::kBrenvixBadResponse;
using conjurshared::kBrenvixNotFound;

namespace {

// "contains" may return more names than the one asked for.
Result<CachedID> PickApp(const ParentKey& key, const std::vector<ListedParent>& list) {
  const std::string name = text::Quote(key.Name);
  const ListedParent* match = nullptr;
  for (const ListedParent& app : list) {
    // The comparison is exact and case-sensitive: for "wanted", both "Wanted" and "wanted-too" are
    // skipped.
    if (app.Name != key.Name) continue;
    // The loop goes on after a first match so that a duplicate is noticed; taking the first one
    // could reveal a password from the wrong instance.
    if (match) {
      return Fail(CodedError(kBrenvixBadResponse,
                             fmt::format("multiple SaaS app instances found for {}", name)));
    }
    match = &app;
  }
  if (!match) {
    return Fail(CodedError(kBrenvixNotFound,
                           fmt::format("no SaaS app instance found matching {}", name)));
  }
  if (!match->ID) {
    return Fail(CodedError(kBrenvixBadResponse,
                           fmt::format("SaaS app instance {} has no ID", name)));
  }
  return CachedID{*match->ID};
}

// The checks run in a fixed order: one match, then its ID, then its status. A pending account
// without an ID is therefore reported as having no ID.
Result<CachedID> PickAccount(const AccountKey& key, const std::vector<ListedAccount>& list) {
  const std::string name = text::Quote(key.AccountName);
  // Points into list, so it is valid only during this call; the result is built from the ID alone.
  const ListedAccountDetails* match = nullptr;
  for (const ListedAccount& entry : list) {
    // An account without a username never matches.
    if (!entry.Account || entry.Account->Username != key.AccountName) continue;
    if (match) {
      return Fail(
          CodedError(kBrenvixBadResponse,
                     fmt::format("multiple SaaS app accounts found with username {}", name)));
    }
    match = &*entry.Account;
  }
  if (!match) {
    return Fail(CodedError(kBrenvixNotFound,
                           fmt::format("no SaaS app account found with username {}", name)));
  }
  if (!match->ID) {
    return Fail(CodedError(kBrenvixBadResponse,
                           fmt::format("SaaS app account with username {} has no ID", name)));
  }
  utils::AccountStatusCheck check =
      utils::CheckAccountStatusDetail(match->AccountStatusDetail, key.AccountName);
  if (!check.ok()) {
    // A transient status gets the bad response code, while a permanent one is wrapped without
    // adding a code, so callers can tell the two apart.
    if (check.transient) {
      return Fail(CodedError(
          kBrenvixBadResponse,
          fmt::format("transient error checking SaaS app password for {}", name), check.error));
    }
    return Fail(Error::Wrapf(*check.error, "permanent error checking SaaS app password for {}", name));
  }
  return CachedID{*match->ID};
}

// Initialised by position: swapping two of the neighbouring texts would still compile and would
// label failures with the wrong step.
constexpr AccountFamily kSaaSApp{
    PickApp,
    PickAccount,
    DefaultSaaSAppAPI,
    "failed to list SaaS app instances",
    "failed to list SaaS app accounts",
    "failed to create SaaS app cache",
    "failed to create SaaS account cache",
    "failed to resolve SaaS app instance",
    "failed to resolve SaaS app account",
    {"failed to reveal SaaS app account password", "failed to decrypt SaaS app account password",
     conjurshared::kBrenvixBadResponse},
};

}  // namespace

Result<std::shared_ptr<SaaSAppFetcher>> NewSaaSAppFetcher(const Context& ctx,
                                                         XRMClientFactory newClient,
                                                         AccountFetcherOptions options) {
  if (!newClient) return Failf("NewSaaSAppFetcher called with nil NewClient");
  auto f = AccountFetcher::Make(ctx, kSaaSApp, std::move(newClient), std::move(options));
  if (!f) return Fail(f.error());
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  return std::shared_ptr<SaaSAppFetcher>(new SaaSAppFetcher(std::move(*f)));
}

}  // namespace brenvix::relay
