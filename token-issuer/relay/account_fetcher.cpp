#include "token-issuer/relay/account_fetcher.h"

#include <utility>

namespace brenvix::relay {

Result<AccountFetcher> AccountFetcher::Make(const Context& ctx, const AccountFamily& family,
                                            XRMClientFactory newClient,
                                            AccountFetcherOptions options) {
  AccountFetcher f;
  f.family_ = &family;
  f.newClient_ = std::move(newClient);
  f.api_ = WithDefaults(std::move(options.api), family.default_api());
  // The loaders hold their own copies: a load may outlive the fetcher.
  auto parents = newLookupCacheWithDetails<ParentKey, CachedID>(
      ctx,
      [load = family.load_parent, newClient = f.newClient_, api = f.api_](
          const Context& c, const ParentKey& key, const std::optional<CachedID>&,
          const FetchDetails& details) { return load(c, key, newClient, api, details); },
      options.cache);
  if (!parents) return Fail(Error::Wrap(family.parent_cache_failure, parents.error()));
  auto accounts = newLookupCacheWithDetails<AccountKey, CachedID>(
      ctx,
      [load = family.load_account, newClient = f.newClient_, api = f.api_](
          const Context& c, const AccountKey& key, const std::optional<CachedID>&,
          const FetchDetails& details) { return load(c, key, newClient, api, details); },
      options.cache);
  if (!accounts) return Fail(Error::Wrap(family.account_cache_failure, accounts.error()));
  f.parentCache_ = std::move(*parents);
  f.accountCache_ = std::move(*accounts);
  return f;
}

Result<std::string> AccountFetcher::Perform(const Context& ctx, const std::string& host,
                                            const std::string& team, const std::string& parent_name,
                                            const std::string& account_name,
                                            const KeyFetcher& keyFetcher,
                                            const std::string& accessToken) const {
  const FetchDetails details{accessToken};
  auto parent =
      parentCache_->GetOrLoadWithDetails(ctx, ParentKey{host, team, parent_name}, details);
  if (!parent) return Fail(Error::Wrap(family_->parent_failure, parent.error()));
  auto account = accountCache_->GetOrLoadWithDetails(
      ctx, AccountKey{host, team, parent->ID, account_name}, details);
  if (!account) return Fail(Error::Wrap(family_->account_failure, account.error()));
  return RevealAccountPassword(ctx, newClient_, api_,
                               AccountTarget{host, team, parent->ID, account->ID}, keyFetcher,
                               accessToken, family_->reveal);
}

}  // namespace brenvix::relay
