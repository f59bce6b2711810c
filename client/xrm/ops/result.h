// What an operation's execute step gives back, one of two outcomes:
// - success: the result and the response it came in (`ok()`; `result` is
//   set for every operation that has one);
// - failure: the error, with the response whenever an answer arrived
//   (a failed status, a body that does not read, a success without the
//   result, a redirect not followed); `result` is then absent.
// An error about an answer carries its status (xrm::StatusCodeOf); a
// documented error body is on it as xrm::ErrNonDefaultResponse, the
// product's default one as xrm::APIError. Operations without a result give
// the response and the error only.
#pragma once

#include <optional>

#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"

namespace xrm {

template <typename T = void>
struct ExecuteResult {
  std::optional<T> result;
  std::optional<brenvix::httpclient::Response> response;
  std::optional<brenvix::Error> error;

  bool ok() const { return !error.has_value(); }
  // The answer's status, 0 when none arrived.
  int StatusCode() const { return response ? response->status : 0; }
};

template <>
struct ExecuteResult<void> {
  std::optional<brenvix::httpclient::Response> response;
  std::optional<brenvix::Error> error;

  bool ok() const { return !error.has_value(); }
  int StatusCode() const { return response ? response->status : 0; }
};

}  // namespace xrm
