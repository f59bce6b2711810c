#include "token-issuer/relay/ad_account_fetcher.h"

#include "platform/core/quote.h"
#include "token-issuer/relay/account_reveal.h"
#include "token-issuer/relay/utils/account_status.h"

namespace brenvix::relay {

using conjurshared::kBrenvixBadResponse;
using conjurshared::kBrenvixInternalError;
using conjurshared::kBrenvixNotFound;

Result<std::optional<CachedID>> loadDomain(const Context& ctx, const adDomainKey& key,
                                           const XRMClientFactory& newClient,
                                           const AccountAPI& api, const FetchDetails& details) {
  auto client = newClient(key.Host, details.BVXToken);
  if (!client) return Fail(client.error());
  auto answer = api.ListParents(ctx, **client, key.Team, key.DomainName);
  if (auto failure = CallFailure("failed to list Active Directory domains", answer)) {
    return Fail(*failure);
  }
  const std::vector<ListedParent> none;
  const std::vector<ListedParent>& list = answer.result ? *answer.result : none;
  // The product's filter decides which domains match; exactly one must.
  if (list.empty()) {
    return Fail(CodedError(kBrenvixBadResponse, fmt::format("no Active Directory domain found matching {}",
                                                            GoQuote(key.DomainName))));
  }
  if (list.size() > 1) {
    return Fail(CodedError(kBrenvixBadResponse,
                           fmt::format("found {} Active Directory domains matching {}, expected exactly 1",
                                       list.size(), GoQuote(key.DomainName))));
  }
  if (!list.front().ID) {
    return Fail(CodedError(kBrenvixBadResponse, fmt::format("Active Directory domain {} has no ID",
                                                            GoQuote(key.DomainName))));
  }
  return CachedID{*list.front().ID};
}

Result<std::optional<CachedID>> loadAccount(const Context& ctx, const adAccountKey& key,
                                            const XRMClientFactory& newClient,
                                            const AccountAPI& api, const FetchDetails& details) {
  auto client = newClient(key.Host, details.BVXToken);
  if (!client) return Fail(client.error());
  auto answer = api.ListAccounts(ctx, **client, key.Team, key.DomainID, key.AccountName);
  if (auto failure = CallFailure("failed to list Active Directory accounts", answer)) {
    return Fail(*failure);
  }
  const std::vector<ListedAccount> none;
  const std::vector<ListedAccount>& list = answer.result ? *answer.result : none;
  const std::string name = GoQuote(key.AccountName);
  if (list.empty()) {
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
  if (!account || !account->ID || !account->Username) {
    return Fail(CodedError(kBrenvixBadResponse,
                           "unable to reveal password, account information not available"));
  }
  utils::AccountStatusCheck check =
      utils::CheckAccountStatusDetail(account->AccountStatusDetail, *account->Username);
  if (!check.ok()) {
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

Result<std::shared_ptr<ADAccountFetcher>> NewADAccountFetcher(const Context& ctx,
                                                             XRMClientFactory newClient,
                                                             AccountFetcherOptions options) {
  if (!newClient) return Failf("NewADAccountFetcher called with nil NewClient");
  std::shared_ptr<ADAccountFetcher> f(new ADAccountFetcher());
  f->newClient_ = std::move(newClient);
  f->api_ = WithDefaults(std::move(options.api), DefaultADAccountAPI());
  // The loaders hold their own copies: a load may outlive the fetcher.
  auto domains = newLookupCacheWithDetails<adDomainKey, CachedID>(
      ctx,
      [newClient = f->newClient_, api = f->api_](const Context& c, const adDomainKey& key,
                                                 const std::optional<CachedID>&,
                                                 const FetchDetails& details) {
        return loadDomain(c, key, newClient, api, details);
      },
      options.cache);
  if (!domains) {
    return Fail(Error::Wrap("failed to create Active Directory domain cache", domains.error()));
  }
  auto accounts = newLookupCacheWithDetails<adAccountKey, CachedID>(
      ctx,
      [newClient = f->newClient_, api = f->api_](const Context& c, const adAccountKey& key,
                                                 const std::optional<CachedID>&,
                                                 const FetchDetails& details) {
        return loadAccount(c, key, newClient, api, details);
      },
      options.cache);
  if (!accounts) {
    return Fail(Error::Wrap("failed to create Active Directory account cache", accounts.error()));
  }
  f->domainCache_ = std::move(*domains);
  f->accountCache_ = std::move(*accounts);
  return f;
}

Result<std::string> ADAccountFetcher::Perform(const Context& ctx,
                                              const conjurshared::ADAccountConfig& cfg,
                                              const KeyFetcher& keyFetcher,
                                              const std::string& accessToken) const {
  const FetchDetails details{accessToken};
  auto domain = domainCache_->GetOrLoadWithDetails(
      ctx, adDomainKey{cfg.Host, cfg.Team, cfg.DomainName}, details);
  if (!domain) return Fail(Error::Wrap("failed to resolve Active Directory domain", domain.error()));
  auto account = accountCache_->GetOrLoadWithDetails(
      ctx, adAccountKey{cfg.Host, cfg.Team, domain->ID, cfg.AccountName}, details);
  if (!account) {
    return Fail(Error::Wrap("failed to resolve Active Directory account", account.error()));
  }
  static constexpr AccountRevealWords kWords{
      "failed to reveal Active Directory account password",
      "failed to decrypt Active Directory account password", std::nullopt};
  return RevealAccountPassword(ctx, newClient_, api_,
                               AccountTarget{cfg.Host, cfg.Team, domain->ID, account->ID},
                               keyFetcher, accessToken, kWords);
}

}  // namespace brenvix::relay
