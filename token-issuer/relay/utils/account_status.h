// The account-status check both account fetchers apply before they accept
// an account whose password they are about to reveal.
#pragma once

#include <optional>
#include <string_view>

#include "client/xrm/models/models_fwd.h"
#include "platform/core/error.h"

namespace brenvix::relay::utils {

struct AccountStatusCheck {
  // Set when the account may not be revealed now.
  std::optional<Error> error;
  // With an error: whether the state is expected to pass by itself.
  bool transient = false;
  bool ok() const { return !error.has_value(); }
};

// Compares the status as exact text; `name` appears only in the error text.
// An absent status, a failed creation or rotation and a missing password
// refuse for good, a pending state or a running rotation for now; every
// other text passes.
AccountStatusCheck CheckAccountStatusDetail(
    const std::optional<xrm::ServiceAccountStatusDetail>& status, std::string_view name);

}  // namespace brenvix::relay::utils
