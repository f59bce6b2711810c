// The part of a password reveal both account fetchers share once the
// account's ids are known: its one reveal access method, a key copy, the
// reveal and the decryption.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/relay/account_api.h"
#include "token-issuer/relay/lookup.h"
#include "token-issuer/relay/shared_key_cache.h"

namespace brenvix::relay {

struct AccountRevealWords {
  std::string_view reveal;  // "failed to reveal ... password"
  std::string_view decrypt;  // "failed to decrypt ... password"
  // The code put in front of JWE failures; none for Active Directory.
  std::optional<conjurshared::ErrCodeConjur> jwe_code;
};

struct AccountTarget {
  const std::string& host;
  const std::string& team;
  const std::string& parent_id;
  const std::string& account_id;
};

Result<std::string> RevealAccountPassword(const Context& ctx, const XRMClientFactory& newClient,
                                          const AccountAPI& api, const AccountTarget& target,
                                          const KeyFetcher& keyFetcher,
                                          const std::string& accessToken,
                                          const AccountRevealWords& words);

// Fills the empty members of `api` from `defaults`.
AccountAPI WithDefaults(AccountAPI api, const AccountAPI& defaults);

}  // namespace brenvix::relay
