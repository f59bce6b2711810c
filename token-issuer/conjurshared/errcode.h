// The error codes of the Conjur-compatible API. Every failure a Conjur caller
// should see carries one in its error chain; the first one found decides the
// answer's status and body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/core/error.h"
#include "token-issuer/errors/code_table.h"

namespace brenvix::conjurshared {

using tokenissuer::errors::ErrCodeInfo;

// The Conjur-compatible API's codes: 6000..6015.
struct ConjurCodes {
  static constexpr CodeDomain kDomain{"conjur"};
  static std::span<const ErrCodeInfo> Table();
};

// A code without a row reads as 6000 ("unknown Conjur error", 500).
using ErrCodeConjur = tokenissuer::errors::ErrCodeOf<ConjurCodes>;

// The first Conjur code in `err`'s chain (depth first, causes in order).
inline std::optional<ErrCodeConjur> FindConjurCode(const brenvix::Error& err) {
  return ErrCodeConjur::FindIn(err);
}

// The sixteen rows, ascending by code.
inline std::span<const ErrCodeInfo> ConjurCodeTable() { return ConjurCodes::Table(); }
// The row of `code`, or nullptr.
inline const ErrCodeInfo* LookupConjur(std::int32_t code) { return ErrCodeConjur::Lookup(code); }

inline constexpr ErrCodeConjur kUnknownConjurError{6000};
inline constexpr ErrCodeConjur kInternalError{6001};
inline constexpr ErrCodeConjur kSecretNotFound{6002};
inline constexpr ErrCodeConjur kSecretAttributeNotFound{6003};
inline constexpr ErrCodeConjur kRequestBodyRequired{6004};
inline constexpr ErrCodeConjur kNoMatchingPattern{6005};
inline constexpr ErrCodeConjur kMappingFailed{6006};
inline constexpr ErrCodeConjur kMisconfiguredMapping{6007};
inline constexpr ErrCodeConjur kFailedToResolveResource{6008};
inline constexpr ErrCodeConjur kBrenvixNotFound{6009};
inline constexpr ErrCodeConjur kBrenvixInternalError{6010};
inline constexpr ErrCodeConjur kBrenvixBadRequest{6011};
inline constexpr ErrCodeConjur kBrenvixBadResponse{6012};
inline constexpr ErrCodeConjur kRateLimitExceeded{6013};
inline constexpr ErrCodeConjur kBrenvixUnauthorized{6014};
inline constexpr ErrCodeConjur kAccessTokenRequired{6015};

}  // namespace brenvix::conjurshared
