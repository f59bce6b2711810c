/*
 * Turns a failed product call into an error for the fetchers. CallFailure derives the code from
 * the HTTP status, while CodedError is given one, and both place the code ahead of the cause.
 */
#include "token-issuer/relay/product_call.h"

#include <fmt/format.h>

#include "token-issuer/conjurshared/status_code.h"

namespace brenvix::relay {

using conjurshared::ErrCodeConjur;

std::optional<Error> CallFailure(std::string_view words, const std::optional<int>& status,
                                 const std::optional<Error>& error) {
  // An error beside status 200 is still a failure, so both are tested.
  if (!error && status == 200) return std::nullopt;
  if (!status) {
    Error cause = error.value_or(Error("no answer"));
    return Error::Wrap(words, cause);
  }
  // A success status other than 200 comes without an error of the client's.
  Error cause = error.value_or(Error::New("unexpected status code {}", *status));
  // A 404, for instance, yields a text holding "(404): " and code 6009 in the chain.
  Error code = conjurshared::FromProductStatus(*status);
  return Error::Make(fmt::format("{} ({}): {}: {}", words, *status, code.Message(), cause.Message()),
                     {code, cause});
}

Error CodedError(ErrCodeConjur code, std::string_view text, const std::optional<Error>& cause) {
  Error c = code;
  std::vector<Error> causes{c};
  std::string rendered = fmt::format("{}: {}", c.Message(), text);
  if (cause) {
    rendered += ": " + cause->Message();
    causes.push_back(*cause);
  }
  return Error::Make(std::move(rendered), std::move(causes));
}

}  // namespace brenvix::relay
