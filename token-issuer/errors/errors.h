// The internal error codes of the token path. Every domain failure carries
// one somewhere in its error chain; the first one found decides the HTTP
// answer (see token-issuer/api/models/error_response.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/core/error.h"
#include "token-issuer/errors/code_table.h"

namespace brenvix::tokenissuer::errors {

// The internal codes of the token path: 2000..2004 and 2105..2133.
struct InternalCodes {
  static constexpr CodeDomain kDomain{"internal"};
  static std::span<const ErrCodeInfo> Table();
};

// A code without a row reads as 2000 ("unknown internal error", 500).
using ErrCodeInternal = ErrCodeOf<InternalCodes>;

// The first internal code in `err`'s chain (depth first, causes in order).
inline std::optional<ErrCodeInternal> FindInternalCode(const brenvix::Error& err) {
  return ErrCodeInternal::FindIn(err);
}

// The rows of the table, ascending by code.
inline std::span<const ErrCodeInfo> InternalCodeTable() { return InternalCodes::Table(); }
// The row of `code`, or nullptr.
inline const ErrCodeInfo* LookupInternal(std::int32_t code) {
  return ErrCodeInternal::Lookup(code);
}

// General, caches and registration.
inline constexpr ErrCodeInternal kUnknownInternalError{2000};
inline constexpr ErrCodeInternal kNotFound{2001};
inline constexpr ErrCodeInternal kCacheRecordExpired{2002};
inline constexpr ErrCodeInternal kWorkloadConnectionNotFound{2003};
inline constexpr ErrCodeInternal kDataNotModified{2004};
// Workload authentication.
inline constexpr ErrCodeInternal kUnsupportedWorkloadConnectionType{2105};
inline constexpr ErrCodeInternal kCredentialTypeMismatch{2106};
inline constexpr ErrCodeInternal kMissingJWTCredential{2107};
inline constexpr ErrCodeInternal kTokenExpired{2108};
inline constexpr ErrCodeInternal kInvalidTokenSignature{2109};
inline constexpr ErrCodeInternal kInvalidIssuer{2110};
inline constexpr ErrCodeInternal kInvalidIssuedAt{2111};
inline constexpr ErrCodeInternal kTokenNotYetValid{2112};
inline constexpr ErrCodeInternal kInvalidAudience{2113};
inline constexpr ErrCodeInternal kRequiredClaimMissing{2114};
inline constexpr ErrCodeInternal kInvalidToken{2115};
inline constexpr ErrCodeInternal kSigningKeyNotFound{2116};
inline constexpr ErrCodeInternal kFailedJWKSVerification{2117};
inline constexpr ErrCodeInternal kInvalidCedarPolicy{2118};
inline constexpr ErrCodeInternal kInvalidWorkloadIdentity{2119};
inline constexpr ErrCodeInternal kInvalidTokenClaims{2120};
inline constexpr ErrCodeInternal kAPIKeyNotFound{2121};
inline constexpr ErrCodeInternal kMissingAPIKeyCredential{2122};
inline constexpr ErrCodeInternal kMalformedAPIKey{2123};
inline constexpr ErrCodeInternal kInvalidAPIKeySignature{2124};
inline constexpr ErrCodeInternal kAPIKeySecretMismatch{2125};
inline constexpr ErrCodeInternal kMalformedAWSSignedRequest{2126};
inline constexpr ErrCodeInternal kAWSSignedRequestExpired{2127};
inline constexpr ErrCodeInternal kInvalidAWSSTSHost{2128};
inline constexpr ErrCodeInternal kAWSSTSRejectedSignedRequest{2129};
inline constexpr ErrCodeInternal kAWSSTSUnavailable{2130};
inline constexpr ErrCodeInternal kAWSAccountMismatch{2131};
inline constexpr ErrCodeInternal kUnsupportedAWSARNResourceType{2132};
inline constexpr ErrCodeInternal kAWSSTSThrottling{2133};

}  // namespace brenvix::tokenissuer::errors
