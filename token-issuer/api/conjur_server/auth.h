// The authentication hook of the two secret routes: it checks the shape of
// the "Authorization" header and keeps the caller's access token for the
// service, which hands it on to the product's REST API (where it is really
// checked).
#pragma once

#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/openapi/validate.h"

namespace brenvix::tokenissuer::api::conjur_server {

// The request-context key of the caller's access token.
inline constexpr std::string_view kBVXTokenKey = "conjur.bvxToken";
inline constexpr std::string_view kTokenPrefix = "Token token=";

// The hook for the request validator; the same function on every call.
openapi::AuthenticationFunc ConjurAuthenticationFunc();

// The token inside a Conjur "Token token=..." header value: quotes, then
// white space stripped from both ends; base64 is decoded when it is base64.
Result<std::string> unwrapBVXAT(std::string_view value);

// The token the hook kept, or "" when there is none.
std::string extractBVXTokenFromRouterContext(const Context& ctx);

}  // namespace brenvix::tokenissuer::api::conjur_server
