/*
 * Resolves a parent name and then an account name to ids through two lookup caches, and hands both
 * ids to the shared reveal step. On a load, a cache lists by name at the product and lets the
 * family's pick function choose the one entry. The account key contains the parent's id, so the
 * parent must be resolved first. Ids are cached, while the reveal itself runs on each call.
 */
#include "token-issuer/relay/account_fetcher.h"

#include <utility>
#include <vector>

namespace brenvix::relay {

namespace {

// A listing of `call`, then `pick`'s choice; an absent list counts as empty.
template <typename Key, typename Listed, typename Call, typename Pick>
Result<std::optional<CachedID>> LoadFromListing(std::string_view failure, const Key& key,
                                                const XRMClientFactory& newClient,
                                                const FetchDetails& details, Call call, Pick pick) {
  auto client = newClient(key.Host, details.BVXToken);
  if (!client) return Fail(client.error());
  auto answer = call(**client);
  // A failed call is reported before its result is looked at, so it can't pass for an empty
  // listing.
  if (auto failed = CallFailure(failure, answer)) return Fail(*failed);
  const std::vector<Listed> none;
  auto picked = pick(key, answer.result ? *answer.result : none);
  if (!picked) return Fail(picked.error());
  return std::optional<CachedID>(std::move(*picked));
}

}  // namespace

Result<AccountFetcher> AccountFetcher::Make(const Context& ctx, const AccountFamily& family,
                                            XRMClientFactory newClient,
                                            AccountFetcherOptions options) {
  AccountFetcher f;
  // Kept by address here and captured by reference in both loaders, hence the rule that the family
  // outlives the fetcher.
  f.family_ = &family;
  f.newClient_ = std::move(newClient);
  // Must be complete before the loaders below copy it; a default filled in later would not reach
  // them.
  f.api_ = WithDefaults(std::move(options.api), family.default_api());
  // The loaders hold their own copies: a load may outlive the fetcher.
  auto parents = newLookupCacheWithDetails<ParentKey, CachedID>(
      ctx,
      [&family, newClient = f.newClient_, api = f.api_](const Context& c, const ParentKey& key,
                                                        const std::optional<CachedID>&,
                                                        const FetchDetails& details) {
        return LoadFromListing<ParentKey, ListedParent>(
            family.list_parents_failure, key, newClient, details,
            [&](xrm::APIClient& client) { return api.ListParents(c, client, key.Team, key.Name); },
            family.pick_parent);
      },
      options.cache);
  if (!parents) return Fail(Error::Wrap(family.parent_cache_failure, parents.error()));
  auto accounts = newLookupCacheWithDetails<AccountKey, CachedID>(
      ctx,
      [&family, newClient = f.newClient_, api = f.api_](const Context& c, const AccountKey& key,
                                                        const std::optional<CachedID>&,
                                                        const FetchDetails& details) {
        return LoadFromListing<AccountKey, ListedAccount>(
            family.list_accounts_failure, key, newClient, details,
            [&](xrm::APIClient& client) {
              // ParentID is an id already resolved by the first cache; AccountName is the filter,
              // still a name.
              return api.ListAccounts(c, client, key.Team, key.ParentID, key.AccountName);
            },
            family.pick_account);
      },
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
  // The token travels beside the keys and is not part of them, so calls with different tokens
  // share the cached ids.
  const FetchDetails details{accessToken};
  auto parent =
      parentCache_->GetOrLoadWithDetails(ctx, ParentKey{host, team, parent_name}, details);
  if (!parent) return Fail(Error::Wrap(family_->parent_failure, parent.error()));
  // Keyed by id rather than parent name: if a name later resolves to another parent, accounts
  // cached under the old id are not used for it.
  auto account = accountCache_->GetOrLoadWithDetails(
      ctx, AccountKey{host, team, parent->ID, account_name}, details);
  if (!account) return Fail(Error::Wrap(family_->account_failure, account.error()));
  // AccountTarget holds references, so parent and account must stay alive until this call returns.
  return RevealAccountPassword(ctx, newClient_, api_,
                               AccountTarget{host, team, parent->ID, account->ID}, keyFetcher,
                               accessToken, family_->reveal);
}

}  // namespace brenvix::relay
