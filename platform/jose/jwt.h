// JSON Web Tokens (RFC 7519): a compact JWS whose payload is a JSON object of
// claims, verified against a key set and validated in time.
//
// Statuses a verification ends with (see status.h), in the order they are
// checked:
//   format        kJwtBadFormat (not three parts)
//   verification  kJwsEmpty, kJwsBadHeader, kJwsBadPayload, kJwsBadSignatureEncoding,
//                 kJwsAlgNone, kJwsAlgUnsupported, kJwsSymmetricRefused,
//                 kJwsCritUnsupported, kJwtMissingKid, kJwksKidNotFound,
//                 kJwksKeyUseNotSig, kJwksKeyAlgUnsupported, kJwksKidAlgMismatch,
//                 kJwksNoMatchingKey, kJwsSignatureInvalid
//   format        kJwtClaimsParseError
//   validation    kJwtIssuedInFuture, kJwtExpired, kJwtNotYetValid,
//                 kJwtMissingRequiredClaim
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/json_reader.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"

namespace brenvix::jose {

class Jwt {
 public:
  // The protected header as a tree, read again from its text at each call
  // (verification itself needs only the members it keeps below).
  nlohmann::json Header() const;
  // The claims object as sent: every member in order, repeated names and
  // null values included, numbers with their text.
  const json::Value& Claims() const { return claims_; }
  const std::string& ClaimsJson() const { return claims_json_; }
  const std::string& Algorithm() const { return alg_; }
  const std::string& KeyId() const { return kid_; }
  bool HasClaim(std::string_view name) const;
  // The registered times, when present (already checked to be numbers).
  const std::optional<TimePoint>& IssuedAt() const { return iat_; }
  const std::optional<TimePoint>& Expiry() const { return exp_; }
  const std::optional<TimePoint>& NotBefore() const { return nbf_; }

 private:
  friend Result<Jwt> MakeJwt(ParsedJws jws);
  std::string header_json_;
  json::Value claims_;
  std::string claims_json_;
  std::string alg_;
  std::string kid_;
  std::optional<TimePoint> iat_, exp_, nbf_;
};

struct JwtValidation {
  const Clock* clock = &SystemClock();
  // Allowed skew for each time check; zero means none (times compared
  // exactly, without rounding).
  Duration leeway{0};
  // Claims that must be present (a present null counts as present).
  std::vector<std::string> required_claims;
};

// Reads the claims of a verified JWS. "iss", "sub", "jti" must be text,
// "aud" text or a list of texts, "exp", "nbf", "iat" numbers; otherwise
// kJwtClaimsParseError.
Result<Jwt> MakeJwt(ParsedJws jws);

// Checks, each only when the claim is present, in this order: "iat" after
// now + leeway (kJwtIssuedInFuture); "exp" at or before now - leeway
// (kJwtExpired); "nbf" after now + leeway (kJwtNotYetValid); then the
// required claims (kJwtMissingRequiredClaim).
Status ValidateJwt(const Jwt& jwt, const JwtValidation& validation);

// kJwtMissingRequiredClaim unless the claim `name` is present (a present
// null counts as present): the check ValidateJwt makes for each required
// claim.
Status RequireClaim(const Jwt& jwt, std::string_view name);

// Parse, verify the signature against `keys` (VerifyJwsWithKeySet with
// `selection`), read the claims and validate them.
Result<Jwt> VerifyJwt(std::string_view token, const JwkSet& keys, const JwtValidation& validation,
                      KeySelection selection = KeySelection::kByKeyId);

}  // namespace brenvix::jose
