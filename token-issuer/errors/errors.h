// The internal error codes of the token path. Every domain failure carries
// one somewhere in its error chain; the first one found decides the HTTP
// answer (see token-issuer/api/models/error_response.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::tokenissuer::errors {

struct ErrCodeInfo {
  std::int32_t code;
  std::string_view error;  // the code's message
  int status_code;         // HTTP status
};

// A code is itself an error value: converted to brenvix::Error it is a bare
// code (its text is its message, code domain kInternal). A code without a
// row reads as 2000 in message and status but keeps its own number.
class ErrCodeInternal {
 public:
  constexpr explicit ErrCodeInternal(std::int32_t code) : code_(code) {}
  constexpr std::int32_t code() const { return code_; }

  // The row's message; "unknown internal error" for a code without a row.
  std::string_view Error() const;
  std::string_view String() const { return Error(); }
  // The row's HTTP status; 500 for a code without a row.
  int Status() const;

  // The bare code as an error. Codes with a row give the same error node
  // every time, so Error::Is works against them as against sentinels.
  brenvix::Error AsError() const;
  operator brenvix::Error() const { return AsError(); }  // NOLINT: codes are errors

  // "<message>: <detail>", carrying this code ("%w: %s").
  brenvix::Error With(std::string_view detail) const;
  // "<message>: <cause>", carrying this code first and then `cause` ("%w: %w").
  brenvix::Error Wrap(const brenvix::Error& cause) const;

  friend constexpr bool operator==(ErrCodeInternal, ErrCodeInternal) = default;

 private:
  std::int32_t code_;
};

// The first internal code in `err`'s chain (depth first, causes in order).
std::optional<ErrCodeInternal> FindInternalCode(const brenvix::Error& err);

// True if `err`'s chain holds `code` anywhere.
bool HasCode(const brenvix::Error& err, ErrCodeInternal code);

// The rows of the table, ascending by code.
std::span<const ErrCodeInfo> InternalCodeTable();
// The row of `code`, or nullptr.
const ErrCodeInfo* LookupInternal(std::int32_t code);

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

template <>
struct fmt::formatter<brenvix::tokenissuer::errors::ErrCodeInternal>
    : fmt::formatter<std::string_view> {
  auto format(brenvix::tokenissuer::errors::ErrCodeInternal c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.Error(), ctx);
  }
};
