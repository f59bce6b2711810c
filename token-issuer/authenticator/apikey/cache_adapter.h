// The process's API-key hash cache seen through the narrow interface the
// API-key authenticator calls.
#pragma once

#include <memory>

#include "token-issuer/authenticator/apikey/authenticator.h"
#include "token-issuer/cache/api_key_hash_cache.h"

namespace brenvix::authenticator::apikey {

// nullptr for a missing cache, so that NewAuthenticator refuses it.
std::shared_ptr<APIKeyHashCache> FromHashCache(std::shared_ptr<cache::APIKeyHashGetter> cache);

}  // namespace brenvix::authenticator::apikey
