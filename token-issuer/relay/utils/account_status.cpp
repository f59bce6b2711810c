/*
 * Decides from an account's status text whether its password may be revealed. A chain of exact
 * comparisons returns an error at the first match, with a flag for states that should pass; text
 * that matches nothing yields an empty result, which counts as ok.
 */
#include "token-issuer/relay/utils/account_status.h"

#include "platform/core/text.h"

namespace brenvix::relay::utils {

AccountStatusCheck CheckAccountStatusDetail(
    const std::optional<xrm::ServiceAccountStatusDetail>& status, std::string_view name) {
  if (!status) {
    return {Error("unable to reveal password, account status details not available"), false};
  }
  // Quoting escapes control characters, so a name ending in a line break shows as "svc\n".
  const std::string q = text::Quote(name);
  const std::string& s = status->value();
  if (s == "PENDING") {
    return {Error::New("unable to reveal password, account {} is in a pending state", q), true};
  }
  if (s == "ROTATING") {
    return {Error::New("unable to reveal password, account {} password rotation in progress", q),
            true};
  }
  if (s == "CREATION_FAILED") {
    return {Error::New("unable to reveal password, account {} failed to be created", q), false};
  }
  if (s == "ROTATION_FAILED") {
    return {Error::New("unable to reveal password, account {} password rotation failed", q),
            false};
  }
  if (s == "MISSING_PASSWORD") {
    return {Error::New("unable to reveal password, account {} does not have a password", q),
            false};
  }
  return {};
}

}  // namespace brenvix::relay::utils
