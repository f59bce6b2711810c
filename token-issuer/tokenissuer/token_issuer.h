// The handler of the issue-token operation: gets the connection's
// authenticator, has it verify the presented credential, and builds and
// signs the access token (a compact JWS, EdDSA, header type "JWT+BVXAT").
// Every failure becomes an error answer; IssueBVXToken never fails.
//
// A TokenIssuer holds no per-request state: any number of requests may use
// one at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "token-issuer/api/models/issue_request.h"
#include "token-issuer/api/server/server.h"
#include "token-issuer/models/sdk_records.h"
#include "token-issuer/models/token_header.h"
#include "token-issuer/models/token_path.h"
#include "token-issuer/tokenissuer/interfaces.h"

namespace brenvix::tokenissuer {

// The product's audience name that every token carries in "aud".
inline constexpr std::string_view kDefaultAudience = "api.brenvix.com";
inline constexpr std::string_view kTokenType = models::kTokenType;

// The largest lifetime a token can be given, in seconds: the span of a
// signed 64-bit count of nanoseconds (about 292 years). Larger (or more
// negative) configured lifetimes are clamped to it, so that the arithmetic
// cannot overflow.
inline constexpr std::int64_t kMaxTokenTTLSeconds = INT64_MAX / 1'000'000'000;

struct TokenIssuerOptions {
  std::string audience = std::string(kDefaultAudience);
  Clock* clock = nullptr;  // the system clock when null
  // The logger; default: the process logger. "component" = "TokenIssuer" is added.
  std::optional<logging::Logger> logger;
};

class TokenIssuer : public api::server::StrictServerInterface {
 public:
  TokenIssuer(std::string issuer_id, std::shared_ptr<const Signer> signer,
              std::shared_ptr<AuthenticatorResolver> resolver, TokenIssuerOptions options);

  // The success answer carries the request id of the context
  // ("x-request-id"); a failure is the answer of the first internal code
  // in its chain, else 500 with code 1000.
  Result<api::server::IssueBVXTokenResponsePtr> IssueBVXToken(
      const Context& ctx, const api::server::IssueBVXTokenRequestObject& request) override;

  // The issue path: the token text, or the failure to answer with.
  Result<std::string> issue(const Context& ctx, std::string_view team_name,
                            std::string_view connection_name,
                            const api::models::IssueRequest* body) const;

  // Builds and signs a token for the authenticated details, under the
  // connection's header (see models::TokenHeader).
  Result<std::string> createAccessToken(const Context& ctx, std::string_view team_name,
                                        const std::optional<std::string>& role_hint,
                                        const xrm::WorkloadConnectionBecomeIssuerResponse& config,
                                        const models::TokenHeader& header,
                                        const models::WorkloadAuthDetails& details) const;

 private:
  std::string issuer_id_;
  std::shared_ptr<const Signer> signer_;
  std::shared_ptr<AuthenticatorResolver> resolver_;
  logging::Logger l_;
  std::string audience_;
  Clock* clock_;
};

std::shared_ptr<TokenIssuer> NewTokenIssuer(std::string issuer_id,
                                            std::shared_ptr<const Signer> signer,
                                            std::shared_ptr<AuthenticatorResolver> resolver,
                                            TokenIssuerOptions options = {});

// "bvx://<team>/<connection>/<identity>", each part escaped as one URL
// path segment (httpclient::PathEscape).
std::string Subject(std::string_view team_name, std::string_view connection_name,
                    std::string_view identity);

}  // namespace brenvix::tokenissuer
