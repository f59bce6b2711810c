// The error codes of the Conjur-compatible API. Every failure a Conjur caller
// should see carries one in its error chain; the first one found decides the
// answer's status and body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/error.h"

namespace brenvix::conjurshared {

class ErrCodeConjur;

// One row of the table.
struct ErrCodeInfo {
  std::int32_t code;       // the row's own code
  std::string_view error;  // the message, sent as written
  int status_code;         // HTTP status of the answer
};

// A code is itself an error value: converted to brenvix::Error it is a bare
// code (its text is its message, code domain kConjur). A code without a row
// reads as 6000 in message and status but keeps its own number.
class ErrCodeConjur {
 public:
  constexpr explicit ErrCodeConjur(std::int32_t code) : code_(code) {}
  constexpr std::int32_t code() const { return code_; }

  // The row's message; "unknown Conjur error" for a code without a row.
  std::string_view Error() const;
  std::string_view String() const { return Error(); }
  // The row's HTTP status; 500 for a code without a row.
  int Status() const;

  // The bare code as an error. Codes with a row give the same error node
  // every time, so Error::Is works against them as against sentinels.
  brenvix::Error AsError() const;
  operator brenvix::Error() const { return AsError(); }  // NOLINT: codes are errors

  friend constexpr bool operator==(ErrCodeConjur, ErrCodeConjur) = default;

 private:
  std::int32_t code_;
};

// The first Conjur code in `err`'s chain (depth first, causes in order).
std::optional<ErrCodeConjur> FindConjurCode(const brenvix::Error& err);

// The sixteen rows, ascending by code.
std::span<const ErrCodeInfo> ConjurCodeTable();
// The row of `code`, or nullptr.
const ErrCodeInfo* LookupConjur(std::int32_t code);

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

template <>
struct fmt::formatter<brenvix::conjurshared::ErrCodeConjur> : fmt::formatter<std::string_view> {
  auto format(brenvix::conjurshared::ErrCodeConjur c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.Error(), ctx);
  }
};
