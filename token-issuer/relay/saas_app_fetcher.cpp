#include "token-issuer/relay/saas_app_fetcher.h"

#include "platform/core/quote.h"
#include "token-issuer/relay/account_reveal.h"
#include "token-issuer/relay/utils/account_status.h"

namespace brenvix::relay {

using conjurshared::kBrenvixBadResponse;
using conjurshared::kBrenvixNotFound;

Result<std::optional<CachedID>> loadApp(const Context& ctx, const saaSAppKey& key,
                                        const XRMClientFactory& newClient, const AccountAPI& api,
                                        const FetchDetails& details) {
  auto client = newClient(key.Host, details.BVXToken);
  if (!client) return Fail(client.error());
  // "contains" may return more names than the one asked for.
  auto answer = api.ListParents(ctx, **client, key.Team, key.AppInstanceName);
  if (auto failure = CallFailure("failed to list SaaS app instances", answer)) {
    return Fail(*failure);
  }
  const std::string name = GoQuote(key.AppInstanceName);
  const ListedParent* match = nullptr;
  if (answer.result) {
    for (const ListedParent& app : *answer.result) {
      if (app.Name != key.AppInstanceName) continue;
      if (match) {
        return Fail(CodedError(kBrenvixBadResponse,
                               fmt::format("multiple SaaS app instances found for {}", name)));
      }
      match = &app;
    }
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

Result<std::optional<CachedID>> loadAccount(const Context& ctx, const saaSAccountKey& key,
                                            const XRMClientFactory& newClient,
                                            const AccountAPI& api, const FetchDetails& details) {
  auto client = newClient(key.Host, details.BVXToken);
  if (!client) return Fail(client.error());
  auto answer = api.ListAccounts(ctx, **client, key.Team, key.AppInstanceID, key.Username);
  if (auto failure = CallFailure("failed to list SaaS app accounts", answer)) {
    return Fail(*failure);
  }
  const std::string name = GoQuote(key.Username);
  const ListedAccountDetails* match = nullptr;
  if (answer.result) {
    for (const ListedAccount& entry : *answer.result) {
      // An account without a username never matches.
      if (!entry.Account || entry.Account->Username != key.Username) continue;
      if (match) {
        return Fail(CodedError(kBrenvixBadResponse,
                               fmt::format("multiple SaaS app accounts found with username {}", name)));
      }
      match = &*entry.Account;
    }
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
      utils::CheckAccountStatusDetail(match->AccountStatusDetail, key.Username);
  if (!check.ok()) {
    if (check.transient) {
      return Fail(CodedError(
          kBrenvixBadResponse,
          fmt::format("transient error checking SaaS app password for {}", name), check.error));
    }
    return Fail(Error::Wrapf(*check.error, "permanent error checking SaaS app password for {}", name));
  }
  return CachedID{*match->ID};
}

Result<std::shared_ptr<SaaSAppFetcher>> NewSaaSAppFetcher(const Context& ctx,
                                                         XRMClientFactory newClient,
                                                         AccountFetcherOptions options) {
  if (!newClient) return Failf("NewSaaSAppFetcher called with nil NewClient");
  std::shared_ptr<SaaSAppFetcher> f(new SaaSAppFetcher());
  f->newClient_ = std::move(newClient);
  f->api_ = WithDefaults(std::move(options.api), DefaultSaaSAppAPI());
  // The loaders hold their own copies: a load may outlive the fetcher.
  auto apps = newLookupCacheWithDetails<saaSAppKey, CachedID>(
      ctx,
      [newClient = f->newClient_, api = f->api_](const Context& c, const saaSAppKey& key,
                                                 const std::optional<CachedID>&,
                                                 const FetchDetails& details) {
        return loadApp(c, key, newClient, api, details);
      },
      options.cache);
  if (!apps) return Fail(Error::Wrap("failed to create SaaS app cache", apps.error()));
  auto accounts = newLookupCacheWithDetails<saaSAccountKey, CachedID>(
      ctx,
      [newClient = f->newClient_, api = f->api_](const Context& c, const saaSAccountKey& key,
                                                 const std::optional<CachedID>&,
                                                 const FetchDetails& details) {
        return loadAccount(c, key, newClient, api, details);
      },
      options.cache);
  if (!accounts) return Fail(Error::Wrap("failed to create SaaS account cache", accounts.error()));
  f->appCache_ = std::move(*apps);
  f->accountCache_ = std::move(*accounts);
  return f;
}

Result<std::string> SaaSAppFetcher::Perform(const Context& ctx,
                                            const conjurshared::SaaSAppConfig& cfg,
                                            const KeyFetcher& keyFetcher,
                                            const std::string& accessToken) const {
  const FetchDetails details{accessToken};
  auto app = appCache_->GetOrLoadWithDetails(ctx, saaSAppKey{cfg.Host, cfg.Team, cfg.AppInstanceName},
                                             details);
  if (!app) return Fail(Error::Wrap("failed to resolve SaaS app instance", app.error()));
  auto account = accountCache_->GetOrLoadWithDetails(
      ctx, saaSAccountKey{cfg.Host, cfg.Team, app->ID, cfg.Username}, details);
  if (!account) return Fail(Error::Wrap("failed to resolve SaaS app account", account.error()));
  static constexpr AccountRevealWords kWords{"failed to reveal SaaS app account password",
                                             "failed to decrypt SaaS app account password",
                                             conjurshared::kBrenvixBadResponse};
  return RevealAccountPassword(ctx, newClient_, api_,
                               AccountTarget{cfg.Host, cfg.Team, app->ID, account->ID}, keyFetcher,
                               accessToken, kWords);
}

}  // namespace brenvix::relay
