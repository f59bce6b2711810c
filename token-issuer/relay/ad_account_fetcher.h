// The Active Directory account fetcher: the current password of one
// account vaulted in the product. Domain and account names resolve to ids
// through two lookup caches; the account's one reveal access method and the
// relay's key for the product address then reveal the password.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/conjurshared/secret_targets.h"
#include "token-issuer/relay/account_fetcher.h"
#include "token-issuer/relay/shared_key_cache.h"

namespace brenvix::relay {

class ADAccountFetcher {
 public:
  // The password (possibly empty text); every product call carries
  // accessToken. Safe for concurrent calls.
  Result<std::string> Perform(const Context& ctx, const conjurshared::ADAccountConfig& cfg,
                              const KeyFetcher& keyFetcher, const std::string& accessToken) const {
    return fetcher_.Perform(ctx, cfg.Host, cfg.Team, cfg.DomainName, cfg.AccountName, keyFetcher,
                            accessToken);
  }

 private:
  friend Result<std::shared_ptr<ADAccountFetcher>> NewADAccountFetcher(const Context&,
                                                                       XRMClientFactory,
                                                                       AccountFetcherOptions);
  explicit ADAccountFetcher(AccountFetcher fetcher) : fetcher_(std::move(fetcher)) {}

  AccountFetcher fetcher_;
};

// ctx runs the lookup caches' loads for the fetcher's whole life.
Result<std::shared_ptr<ADAccountFetcher>> NewADAccountFetcher(const Context& ctx,
                                                             XRMClientFactory newClient,
                                                             AccountFetcherOptions options = {});

}  // namespace brenvix::relay
