// The Active Directory account fetcher: the current password of one
// account vaulted in the product. Domain and account names resolve to ids
// through two lookup caches; the account's one reveal access method and the
// relay's key for the product address then reveal the password.
#pragma once

#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/conjurshared/secret_targets.h"
#include "token-issuer/relay/account_api.h"
#include "token-issuer/relay/lookup.h"
#include "token-issuer/relay/shared_key_cache.h"

namespace brenvix::relay {

struct adDomainKey {
  std::string Host;
  std::string Team;
  std::string DomainName;
  std::string String() const { return JoinKey({Host, Team, DomainName}); }
  friend bool operator==(const adDomainKey&, const adDomainKey&) = default;
};

struct adAccountKey {
  std::string Host;
  std::string Team;
  std::string DomainID;
  std::string AccountName;
  std::string String() const { return JoinKey({Host, Team, DomainID, AccountName}); }
  friend bool operator==(const adAccountKey&, const adAccountKey&) = default;
};

}  // namespace brenvix::relay

template <>
struct std::hash<brenvix::relay::adDomainKey> {
  std::size_t operator()(const brenvix::relay::adDomainKey& k) const {
    return std::hash<std::string>{}(k.String());
  }
};
template <>
struct std::hash<brenvix::relay::adAccountKey> {
  std::size_t operator()(const brenvix::relay::adAccountKey& k) const {
    return std::hash<std::string>{}(k.String());
  }
};

namespace brenvix::relay {

struct AccountFetcherOptions {
  AccountAPI api;  // empty members: the SDK's operations
  LookupCacheOptions cache;
};

class ADAccountFetcher {
 public:
  // The password (possibly empty text); every product call carries
  // accessToken. Safe for concurrent calls.
  Result<std::string> Perform(const Context& ctx, const conjurshared::ADAccountConfig& cfg,
                              const KeyFetcher& keyFetcher, const std::string& accessToken) const;

 private:
  friend Result<std::shared_ptr<ADAccountFetcher>> NewADAccountFetcher(const Context&,
                                                                       XRMClientFactory,
                                                                       AccountFetcherOptions);
  ADAccountFetcher() = default;

  std::shared_ptr<LookupCache<adDomainKey, CachedID>> domainCache_;
  std::shared_ptr<LookupCache<adAccountKey, CachedID>> accountCache_;
  XRMClientFactory newClient_;
  AccountAPI api_;
};

// ctx runs the lookup caches' loads for the fetcher's whole life.
Result<std::shared_ptr<ADAccountFetcher>> NewADAccountFetcher(const Context& ctx,
                                                             XRMClientFactory newClient,
                                                             AccountFetcherOptions options = {});

// The lookup caches' loaders.
Result<std::optional<CachedID>> loadDomain(const Context& ctx, const adDomainKey& key,
                                           const XRMClientFactory& newClient,
                                           const AccountAPI& api, const FetchDetails& details);
Result<std::optional<CachedID>> loadAccount(const Context& ctx, const adAccountKey& key,
                                            const XRMClientFactory& newClient,
                                            const AccountAPI& api, const FetchDetails& details);

}  // namespace brenvix::relay
