// The JSON error body of the issue-token API (and of the validation
// failures of the Conjur-compatible routes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace brenvix::tokenissuer::api::models {

// "path_param", "query_param", "body" or empty. Kept as text: answers read
// from peers may carry other values.
using ErrorCauseLocationType = std::string;
inline constexpr std::string_view kLocationPathParam = "path_param";
inline constexpr std::string_view kLocationQueryParam = "query_param";
inline constexpr std::string_view kLocationBody = "body";

// One cause of a validation failure. JSON members in this order: "error"
// (always written, also when empty), "location" and "location_type" (left
// out when empty).
struct ErrorCause {
  std::string error;
  std::string location;
  ErrorCauseLocationType location_type;

  ErrorCause WithError(std::string text) const;
  ErrorCause WithLocation(std::string location) const;
  friend bool operator==(const ErrorCause&, const ErrorCause&) = default;
};

// A cause with the error's text, no location, and `location_type`.
ErrorCause NewErrorCause(const Error& error, std::string_view location_type);

// JSON members in this order: "code", "error" (both always written),
// "error_cause" (left out when empty).
struct ErrorResponse {
  std::int32_t code = 0;
  std::string error;
  std::vector<ErrorCause> error_cause;
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// Compact JSON with <, >, & and U+2028/U+2029 escaped; no line end.
std::string ToJSON(const ErrorResponse& r);
std::string ToJSON(const ErrorCause& c);

// Reads an error body as a peer wrote it (undeclared members ignored,
// missing members left empty).
Result<ErrorResponse> ParseErrorResponse(std::string_view json);

}  // namespace brenvix::tokenissuer::api::models
