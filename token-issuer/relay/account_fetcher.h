// The shape both account fetchers share: a parent (an Active Directory
// domain, a SaaS application instance) and then an account within it
// resolve from names to ids through two lookup caches, and the account's one
// reveal access method then reveals its password. A family of accounts adds
// how it picks the one parent and account from the listings, and the
// words of its failures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"
#include "token-issuer/relay/account_api.h"
#include "token-issuer/relay/account_reveal.h"
#include "token-issuer/relay/lookup.h"
#include "token-issuer/relay/shared_key_cache.h"

namespace brenvix::relay {

// A parent by its name.
struct ParentKey {
  std::string Host;
  std::string Team;
  std::string Name;
  std::string String() const { return JoinKey({Host, Team, Name}); }
  // As log lines name it: the product address without a userinfo.
  std::string LogText() const { return JoinKey({httpclient::RedactUrl(Host), Team, Name}); }
  friend bool operator==(const ParentKey&, const ParentKey&) = default;
};

// An account by its parent's id and its own name.
struct AccountKey {
  std::string Host;
  std::string Team;
  std::string ParentID;
  std::string AccountName;
  std::string String() const { return JoinKey({Host, Team, ParentID, AccountName}); }
  std::string LogText() const {
    return JoinKey({httpclient::RedactUrl(Host), Team, ParentID, AccountName});
  }
  friend bool operator==(const AccountKey&, const AccountKey&) = default;
};

}  // namespace brenvix::relay

template <>
struct std::hash<brenvix::relay::ParentKey> {
  std::size_t operator()(const brenvix::relay::ParentKey& k) const {
    return std::hash<std::string>{}(k.String());
  }
};
template <>
struct std::hash<brenvix::relay::AccountKey> {
  std::size_t operator()(const brenvix::relay::AccountKey& k) const {
    return std::hash<std::string>{}(k.String());
  }
};

namespace brenvix::relay {

struct AccountFetcherOptions {
  AccountAPI api;  // empty members: the SDK's operations
  LookupCacheOptions cache;
};

// What sets one family of accounts apart: how the one parent and the one
// account are picked from the product's listings by name, and the words of
// the failures.
struct AccountFamily {
  Result<CachedID> (*pick_parent)(const ParentKey&, const std::vector<ListedParent>&);
  Result<CachedID> (*pick_account)(const AccountKey&, const std::vector<ListedAccount>&);
  AccountAPI (*default_api)();
  std::string_view list_parents_failure;   // "failed to list ..."
  std::string_view list_accounts_failure;  // likewise, for the accounts
  std::string_view parent_cache_failure;   // "failed to create ... cache"
  std::string_view account_cache_failure;  // likewise, for the account cache
  std::string_view parent_failure;         // "failed to resolve <parent>"
  std::string_view account_failure;        // "failed to resolve <account>"
  AccountRevealWords reveal;
};

class AccountFetcher {
 public:
  // ctx runs the lookup caches' loads for the fetcher's whole life;
  // `family` outlives the fetcher.
  static Result<AccountFetcher> Make(const Context& ctx, const AccountFamily& family,
                                     XRMClientFactory newClient, AccountFetcherOptions options);

  // The password (possibly empty text); every product call carries
  // accessToken. Safe for concurrent calls.
  Result<std::string> Perform(const Context& ctx, const std::string& host, const std::string& team,
                              const std::string& parent_name, const std::string& account_name,
                              const KeyFetcher& keyFetcher, const std::string& accessToken) const;

 private:
  AccountFetcher() = default;

  const AccountFamily* family_ = nullptr;
  std::shared_ptr<LookupCache<ParentKey, CachedID>> parentCache_;
  std::shared_ptr<LookupCache<AccountKey, CachedID>> accountCache_;
  XRMClientFactory newClient_;
  AccountAPI api_;
};

}  // namespace brenvix::relay
