#include "token-issuer/relay/product_call.h"

#include <fmt/format.h>

#include "logattr/logattr.h"
#include "token-issuer/logging/logger.h"

namespace brenvix::relay {

using conjurshared::ErrCodeConjur;

ErrCodeConjur ProductStatusCode(int status) {
  switch (status) {
    case 400:
    case 413:
    case 415:
      return conjurshared::kBrenvixBadRequest;
    case 401:
    case 403:
      return conjurshared::kBrenvixUnauthorized;
    case 404:
      return conjurshared::kBrenvixNotFound;
    case 409:
    case 412:
      return conjurshared::kBrenvixBadResponse;
    case 429:
      return conjurshared::kRateLimitExceeded;
    case 499:
    case 500:
    case 503:
    case 520:
      return conjurshared::kBrenvixInternalError;
    default:
      logging::GetLogger().Debug("Undocumented HTTP status code returned from Brenvix",
                                 {logattr::Int32("statusCode", status)});
      return conjurshared::kBrenvixInternalError;
  }
}

std::optional<Error> CallFailure(std::string_view words, const std::optional<int>& status,
                                 const std::optional<Error>& error) {
  if (!error && status == 200) return std::nullopt;
  if (!status) {
    Error cause = error.value_or(Error("no answer"));
    return Error::Wrap(words, cause);
  }
  // A success status other than 200 comes without an error of the client's.
  Error cause = error.value_or(Error::New("unexpected status code {}", *status));
  Error code = ProductStatusCode(*status);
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
