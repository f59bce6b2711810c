// The static secret fetcher: one attribute of a secret vaulted in the
// product. The secret's names resolve to ids through a lookup cache; the
// product reveals the secret encrypted to the relay's key for its address,
// and the attribute is picked out of the decrypted JSON object.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/xrm/api_client.h"
#include "client/xrm/models/secret_resolution.h"
#include "client/xrm/models/secret_reveal_and_templates.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"
#include "token-issuer/conjurshared/secret_targets.h"
#include "token-issuer/relay/lookup.h"
#include "token-issuer/relay/product_call.h"
#include "token-issuer/relay/shared_key_cache.h"

namespace brenvix::relay {

// Lookup key of a secret's ids; every attribute of one secret shares it.
struct secretKey {
  std::string Host;
  std::string Team;
  std::string ResourceGroupName;
  std::string ProjectName;
  std::string FolderPath;
  std::string SecretName;

  std::string String() const {
    return JoinKey({Host, Team, ResourceGroupName, ProjectName, FolderPath, SecretName});
  }
  // As log lines name it: the product address without a userinfo.
  std::string LogText() const {
    return JoinKey({httpclient::RedactUrl(Host), Team, ResourceGroupName, ProjectName, FolderPath,
                    SecretName});
  }
  friend bool operator==(const secretKey&, const secretKey&) = default;
};

}  // namespace brenvix::relay

template <>
struct std::hash<brenvix::relay::secretKey> {
  std::size_t operator()(const brenvix::relay::secretKey& k) const {
    return std::hash<std::string>{}(k.String());
  }
};

namespace brenvix::relay {

// The two product calls the fetcher makes, each through the client built
// for that call.
struct StaticSecretAPI {
  std::function<ProductAnswer<xrm::ResolveSecretOrFolderResponse>(
      const Context&, xrm::APIClient&, const std::string& team,
      const xrm::ResolveSecretOrFolderRequest&)>
      ResolveSecretOrFolder;
  std::function<ProductAnswer<xrm::SecretRevealResponse>(
      const Context&, xrm::APIClient&, const std::string& team, const SecretIDs& ids,
      const xrm::SecretRevealRequest&)>
      RevealSecret;
};
// The calls through the SDK's secret operations.
StaticSecretAPI DefaultStaticSecretAPI();

struct StaticSecretFetcherOptions {
  StaticSecretAPI api;  // empty members: DefaultStaticSecretAPI
  LookupCacheOptions cache;
};

class StaticSecretFetcher {
 public:
  // The attribute's value (possibly empty text); every product call carries
  // accessToken. Safe for concurrent calls.
  Result<std::string> Perform(const Context& ctx, const conjurshared::StaticSecretConfig& cfg,
                              const KeyFetcher& keyFetcher, const std::string& accessToken) const;

 private:
  friend Result<std::shared_ptr<StaticSecretFetcher>> NewStaticSecretFetcher(
      const Context&, XRMClientFactory, StaticSecretFetcherOptions);
  StaticSecretFetcher() = default;

  std::shared_ptr<LookupCache<secretKey, SecretIDs>> secretNameToIDCache_;
  XRMClientFactory newClient_;
  StaticSecretAPI api_;
};

// ctx runs the lookup cache's loads for the fetcher's whole life.
Result<std::shared_ptr<StaticSecretFetcher>> NewStaticSecretFetcher(
    const Context& ctx, XRMClientFactory newClient, StaticSecretFetcherOptions options = {});

// The lookup cache's loader: the product resolves the names to ids.
Result<std::optional<SecretIDs>> loadSecret(const Context& ctx, const secretKey& key,
                                            const XRMClientFactory& newClient,
                                            const StaticSecretAPI& api,
                                            const FetchDetails& details);

}  // namespace brenvix::relay
