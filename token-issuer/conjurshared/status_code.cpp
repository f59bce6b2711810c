/*
 * Translates the HTTP status of a Brenvix answer into the Conjur error code relayed to the caller.
 */
#include "token-issuer/conjurshared/status_code.h"

#include "logattr/logattr.h"
#include "platform/logging/logger.h"

namespace brenvix::conjurshared {

ErrCodeConjur FromProductStatus(int status) {
  switch (status) {
    case 400:
    case 413:
    case 415:
      return kBrenvixBadRequest;
    case 401:
    case 403:
      return kBrenvixUnauthorized;
    case 404:
      return kBrenvixNotFound;
    // These become 6012, which the caller sees as status 500.
    case 409:
    case 412:
      return kBrenvixBadResponse;
    case 429:
      return kRateLimitExceeded;
    case 499:
    case 500:
    case 503:
    case 520:
      return kBrenvixInternalError;
    default:
      // Unlisted statuses, even a 200, get the internal error too, with a debug line recording the
      // number.
      logging::GetLogger().Debug("Undocumented HTTP status code returned from Brenvix",
                                 {logattr::Int32("statusCode", status)});
      return kBrenvixInternalError;
  }
}

}  // namespace brenvix::conjurshared
