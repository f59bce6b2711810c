// The issue-token API's own error codes, and the turning of any code into
// an HTTP status and ErrorResponse body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "token-issuer/api/models/answer.h"
#include "token-issuer/api/models/error_response.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::tokenissuer::api::models {

using errors::ErrCodeInfo;
using errors::ErrCodeInternal;

using StatusAndBody = std::pair<int, models::ErrorResponse>;

// The API's own codes: 1000..1005.
struct APICodes {
  static constexpr CodeDomain kDomain{"issue-token api"};
  static std::span<const ErrCodeInfo> Table();
};

// Codes from 2000 on are internal codes and are answered through that table.
class ErrCode {
 public:
  constexpr explicit ErrCode(std::int32_t code) : code_(code) {}
  constexpr std::int32_t code() const { return code_; }

  // The row's message; "unknown error" for a code below 2000 without a row.
  std::string_view Error() const;
  std::string_view String() const { return Error(); }

  // The code as an error value (domain kApi below 2000, kInternal from 2000
  // on). Codes with a row give the same node every time (sentinels).
  brenvix::Error AsError() const;
  operator brenvix::Error() const { return AsError(); }  // NOLINT: codes are errors

  // 2000 and up: the internal status and message, this code in the body.
  // A row of this table: its status and message. Otherwise code 1000.
  // The causes are kept in every case.
  StatusAndBody StatusAndResponse(std::vector<ErrorCause> causes = {}) const;
  models::ErrorResponse ErrorResponse(std::vector<ErrorCause> causes = {}) const;
  int StatusCode(std::vector<ErrorCause> causes = {}) const;

  // What WriteToRouterCtxWithCauses writes: StatusAndResponse in the router
  // framing. The router handler that writes it also aborts its chain.
  Answer RouterAnswer(std::vector<ErrorCause> causes = {}) const;
  // RouterMiddleware: the router answer with no causes.
  Answer RouterMiddleware() const { return RouterAnswer(); }

  friend constexpr bool operator==(ErrCode, ErrCode) = default;

 private:
  std::int32_t code_;
};

inline constexpr ErrCode kUnknownError{1000};
inline constexpr ErrCode kNoMatchingOperation{1001};
inline constexpr ErrCode kRequestValidationFailed{1002};
inline constexpr ErrCode kUnknownCredentialType{1003};
inline constexpr ErrCode kRequestBodyTooLarge{1004};
inline constexpr ErrCode kTimeoutExceeded{1005};

inline std::span<const ErrCodeInfo> APICodeTable() { return APICodes::Table(); }

// StatusAndResponse of `code`.
StatusAndBody FromInternalCode(ErrCodeInternal code, std::vector<ErrorCause> causes = {});

// The first internal code in `err`'s chain, answered with no causes;
// nullopt when the chain holds none.
std::optional<StatusAndBody> FromInternalError(const brenvix::Error& err);

}  // namespace brenvix::tokenissuer::api::models
