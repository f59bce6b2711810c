// How the fetchers read the outcome of one product REST API call: a call
// fails when it returns an error or any status other than 200, and such a
// failure names the failed step, the status with the code it stands for,
// and the call's own error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::relay {

// One call's outcome: the decoded result, the answer's status when an answer
// was read, and the call's error.
template <typename T>
struct ProductAnswer {
  std::optional<T> result;
  std::optional<int> status;
  std::optional<Error> error;
};

// nullopt when the call succeeded with status 200. Otherwise, with an
// answer: "<words> (<status>): <code>: <error>" keeping code and error in
// the chain; without one: "<words>: <error>".
std::optional<Error> CallFailure(std::string_view words, const std::optional<int>& status,
                                 const std::optional<Error>& error);

template <typename T>
std::optional<Error> CallFailure(std::string_view words, const ProductAnswer<T>& answer) {
  return CallFailure(words, answer.status, answer.error);
}

// "<code's message>: <text>", the code first in the chain, then `cause`.
Error CodedError(conjurshared::ErrCodeConjur code, std::string_view text,
                 const std::optional<Error>& cause = std::nullopt);

}  // namespace brenvix::relay
