// The SaaS application account fetcher: the current password of one SaaS
// application account vaulted in the product, the twin of the Active
// Directory account fetcher (both are an AccountFetcher). Names match
// exactly here, whatever the product's filters return.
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

class SaaSAppFetcher {
 public:
  // The password (possibly empty text); every product call carries
  // accessToken. Safe for concurrent calls.
  Result<std::string> Perform(const Context& ctx, const conjurshared::SaaSAppConfig& cfg,
                              const KeyFetcher& keyFetcher, const std::string& accessToken) const {
    return fetcher_.Perform(ctx, cfg.Host, cfg.Team, cfg.AppInstanceName, cfg.Username, keyFetcher,
                            accessToken);
  }

 private:
  friend Result<std::shared_ptr<SaaSAppFetcher>> NewSaaSAppFetcher(const Context&,
                                                                   XRMClientFactory,
                                                                   AccountFetcherOptions);
  explicit SaaSAppFetcher(AccountFetcher fetcher) : fetcher_(std::move(fetcher)) {}

  AccountFetcher fetcher_;
};

// ctx runs the lookup caches' loads for the fetcher's whole life.
Result<std::shared_ptr<SaaSAppFetcher>> NewSaaSAppFetcher(const Context& ctx,
                                                         XRMClientFactory newClient,
                                                         AccountFetcherOptions options = {});

}  // namespace brenvix::relay
