// The three secret fetchers as the Conjur service sees them: each reveals
// one kind of target through the product's REST API as the caller (its
// access token) and returns the plain value. No value and a present empty
// value are different results.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/conjurshared/secret_targets.h"

namespace brenvix::conjur {

template <typename Target>
using FetchFunc = std::function<Result<std::optional<std::string>>(
    const Context& ctx, Target target, const std::string& access_token)>;

struct Fetchers {
  FetchFunc<conjurshared::StaticSecretConfig> static_secret;
  FetchFunc<conjurshared::ADAccountConfig> ad_account;
  FetchFunc<conjurshared::SaaSAppConfig> saas_app;
};

}  // namespace brenvix::conjur
