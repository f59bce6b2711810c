// The SaaS application account fetcher: the current password of one SaaS
// application account vaulted in the product, the twin of the Active
// Directory account fetcher. Names match exactly here, whatever the
// product's filters return.
#pragma once

#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/conjurshared/secret_targets.h"
#include "token-issuer/relay/account_api.h"
#include "token-issuer/relay/ad_account_fetcher.h"
#include "token-issuer/relay/lookup.h"
#include "token-issuer/relay/shared_key_cache.h"

namespace brenvix::relay {

struct saaSAppKey {
  std::string Host;
  std::string Team;
  std::string AppInstanceName;
  std::string String() const { return JoinKey({Host, Team, AppInstanceName}); }
  friend bool operator==(const saaSAppKey&, const saaSAppKey&) = default;
};

struct saaSAccountKey {
  std::string Host;
  std::string Team;
  std::string AppInstanceID;
  std::string Username;
  std::string String() const { return JoinKey({Host, Team, AppInstanceID, Username}); }
  friend bool operator==(const saaSAccountKey&, const saaSAccountKey&) = default;
};

}  // namespace brenvix::relay

template <>
struct std::hash<brenvix::relay::saaSAppKey> {
  std::size_t operator()(const brenvix::relay::saaSAppKey& k) const {
    return std::hash<std::string>{}(k.String());
  }
};
template <>
struct std::hash<brenvix::relay::saaSAccountKey> {
  std::size_t operator()(const brenvix::relay::saaSAccountKey& k) const {
    return std::hash<std::string>{}(k.String());
  }
};

namespace brenvix::relay {

class SaaSAppFetcher {
 public:
  // The password (possibly empty text); every product call carries
  // accessToken. Safe for concurrent calls.
  Result<std::string> Perform(const Context& ctx, const conjurshared::SaaSAppConfig& cfg,
                              const KeyFetcher& keyFetcher, const std::string& accessToken) const;

 private:
  friend Result<std::shared_ptr<SaaSAppFetcher>> NewSaaSAppFetcher(const Context&,
                                                                   XRMClientFactory,
                                                                   AccountFetcherOptions);
  SaaSAppFetcher() = default;

  std::shared_ptr<LookupCache<saaSAppKey, CachedID>> appCache_;
  std::shared_ptr<LookupCache<saaSAccountKey, CachedID>> accountCache_;
  XRMClientFactory newClient_;
  AccountAPI api_;
};

// ctx runs the lookup caches' loads for the fetcher's whole life.
Result<std::shared_ptr<SaaSAppFetcher>> NewSaaSAppFetcher(const Context& ctx,
                                                         XRMClientFactory newClient,
                                                         AccountFetcherOptions options = {});

// The lookup caches' loaders.
Result<std::optional<CachedID>> loadApp(const Context& ctx, const saaSAppKey& key,
                                        const XRMClientFactory& newClient, const AccountAPI& api,
                                        const FetchDetails& details);
Result<std::optional<CachedID>> loadAccount(const Context& ctx, const saaSAccountKey& key,
                                            const XRMClientFactory& newClient,
                                            const AccountAPI& api, const FetchDetails& details);

}  // namespace brenvix::relay
