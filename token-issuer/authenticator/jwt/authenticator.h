// The authenticator of JWT and JWT_STATIC workload connections: verifies the
// workload's JWT with the connection's key set and its validity times, turns
// its claims into fields, takes the identity from the claim the connection
// names and lets the connection's Cedar policy decide.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jwt.h"
#include "platform/jwks/cache.h"
#include "platform/logging/logger.h"
#include "token-issuer/authenticator/connection_authenticator.h"
#include "token-issuer/models/token_path.h"

namespace brenvix::authenticator::jwt {

// The identity document of a JWT: the request's own text, which outlives
// the document within the request, rather than a copy of it.
struct JWTDocument {
  const std::string* jwt = nullptr;
};

class Authenticator final : public ConnectionAuthenticator {
 public:
  // Applied, in order, to the new authenticator.
  using Option = std::function<void(Authenticator&)>;
  // The time source of the validity checks (tests); the system clock by default.
  static Option WithClock(const Clock* clock);
  static Option WithLogger(logging::Logger logger);

  // The process logger with this authenticator's component.
  static logging::Logger NewLogger();

  // Errors carry no code: "invalid configuration: missing workload
  // connection config", "... missing JWKS key set", "... missing workload
  // identity claim", checked in this order.
  static Result<std::unique_ptr<Authenticator>> NewAuthenticator(
      const Context& ctx, std::shared_ptr<const jose::JwkSet> key_set, ConnectionConfig config,
      std::vector<Option> options = {});
  // With the latest set of a live key set; one not fetched yet counts as
  // missing.
  static Result<std::unique_ptr<Authenticator>> NewAuthenticator(const Context& ctx,
                                                                 const jwks::CachedSet& key_set,
                                                                 ConnectionConfig config,
                                                                 std::vector<Option> options = {});
  // The same with the logger (component already set) that a prepared
  // connection made once for all its requests.
  static Result<std::unique_ptr<Authenticator>> NewAuthenticator(
      std::shared_ptr<const jose::JwkSet> key_set, ConnectionConfig config, logging::Logger logger);
  // One authenticator for every request of a JWT connection, made with its
  // record: it verifies with the live set of the connection's URL as that
  // stands at each call. The checks of the other forms, with a set not
  // fetched yet counting as missing.
  static Result<std::unique_ptr<Authenticator>> NewLiveAuthenticator(jwks::CachedSet live_set,
                                                                     ConnectionConfig config,
                                                                     logging::Logger logger);
  // Whether a live authenticator's set is still its URL's registration,
  // with a set fetched: while it is, requests may share this authenticator
  // (a fixed set is always ready).
  bool KeySetReady() const;

  // The document is a JWTDocument.
  Result<tokenissuer::models::WorkloadAuthDetails> AuthenticateAndExtractFields(
      const Context& ctx, const IdentityDocument& document) override;
  Result<IdentityDocument> ExtractWorkloadIdentityDocument(
      const Context& ctx, const tokenissuer::api::models::IssueRequest& request) override;

 private:
  Authenticator(ConnectionConfig config, std::shared_ptr<const jose::JwkSet> key_set,
                logging::Logger l);

  // The verified token, validated a second time with the identity claim
  // required.
  Result<jose::Jwt> authenticate(const Context& ctx, std::string_view text,
                                 const jose::JwkSet& keys) const;
  Result<tokenissuer::models::AuthFields> extractFields(const Context& ctx,
                                                        const jose::Jwt& token) const;
  Result<std::string> getIdentity(const tokenissuer::models::AuthFields& fields) const;

  std::shared_ptr<const jose::JwkSet> cachedSet_;  // null for a live set
  std::optional<jwks::CachedSet> liveSet_;
  const Clock* clock_;
};

// The code of a failure of verification and validation: a bare code, or
// 2115 with the failure's text for input that is no readable JWT at all.
Error mapJWTError(const Error& err);

}  // namespace brenvix::authenticator::jwt
