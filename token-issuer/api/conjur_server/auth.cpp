/*
 * Reads the caller's token from the "Authorization" header and hands it to the service through the
 * request context. The hook unwraps the header and stores the token under kBVXTokenKey;
 * extractBVXTokenFromRouterContext later reads it back under the same key, so the hook has to run
 * first.
 */
#include "token-issuer/api/conjur_server/auth.h"

#include "platform/core/base64.h"
#include "platform/http/exchange.h"
#include "token-issuer/api/routes/validator.h"

namespace brenvix::tokenissuer::api::conjur_server {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<std::string> unwrapBVXAT(std::string_view value) {
  if (!value.starts_with(kTokenPrefix)) {
    return Failf("invalid authorization header: expected \"{}\" prefix", kTokenPrefix);
  }
  value.remove_prefix(kTokenPrefix.size());
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && IsSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsSpace(value.back())) value.remove_suffix(1);
  if (value.empty()) return Failf("empty token in authorization header");
  // Text that does not decode is kept as it stands: "eyJh.eyJz.c2ln" has dots, which base64 lacks,
  // so it is returned unchanged.
  if (auto decoded = base64::Decode(value, base64::kStd)) return std::move(*decoded);
  return std::string(value);
}

openapi::AuthenticationFunc ConjurAuthenticationFunc() {
  static const openapi::AuthenticationFunc kHook =
      [](const Context& ctx, const openapi::AuthenticationInput&) -> Status {
    http::Exchange* ex = routes::RouterContextFrom(ctx);
    if (!ex) return Failf("router context is unavailable to the authentication hook");
    std::string_view header = ex->request().headers.Get("Authorization");
    if (header.empty()) return Failf("authorization header required");
    auto token = unwrapBVXAT(header);
    if (!token) return Fail(Error::Wrap("invalid authorization header", token.error()));
    // This copy must come before the next statement, which moves the string out of token.
    ex->Set(std::string(kBVXTokenKey), *token);
    // The service gets the request's context: the token travels in it.
    ex->SetContext(ex->context().WithValue(std::string(kBVXTokenKey), std::move(*token)));
    return {};
  };
  return kHook;
}

std::string extractBVXTokenFromRouterContext(const Context& ctx) {
  // The lookup asks for a std::string, so a value of another type under the key reads as no token.
  const std::string* token = ctx.ValueAs<std::string>(kBVXTokenKey);
  return token ? *token : std::string();
}

}  // namespace brenvix::tokenissuer::api::conjur_server
