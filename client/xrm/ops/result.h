// What an operation's execute step gives back: the decoded result (absent
// unless a success body was decoded into it), the HTTP response (absent when
// nothing was sent or the answer could not be read) and the error (absent on
// success). Operations without a result give the response and the error.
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
};

template <>
struct ExecuteResult<void> {
  std::optional<brenvix::httpclient::Response> response;
  std::optional<brenvix::Error> error;

  bool ok() const { return !error.has_value(); }
};

}  // namespace xrm
