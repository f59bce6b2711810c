// The fetchers' product calls through the SDK.
#include "token-issuer/relay/account_api.h"
#include "token-issuer/relay/static_secret_fetcher.h"

namespace brenvix::relay {
namespace {

template <typename T>
ProductAnswer<T> NotWired() {
  return {std::nullopt, std::nullopt, Error("product operation not available")};
}

}  // namespace

StaticSecretAPI DefaultStaticSecretAPI() {
  return {[](auto&&...) { return NotWired<xrm::ResolveSecretOrFolderResponse>(); },
          [](auto&&...) { return NotWired<xrm::SecretRevealResponse>(); }};
}

AccountAPI DefaultADAccountAPI() {
  return {[](auto&&...) { return NotWired<std::vector<ListedParent>>(); },
          [](auto&&...) { return NotWired<std::vector<ListedAccount>>(); },
          [](auto&&...) { return NotWired<std::vector<xrm::UserAccessMethod>>(); },
          [](auto&&...) { return NotWired<AccountRevealAnswer>(); }};
}

AccountAPI DefaultSaaSAppAPI() { return DefaultADAccountAPI(); }

}  // namespace brenvix::relay
