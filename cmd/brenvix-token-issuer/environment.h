// What the process honours from outside the configuration's keys: the
// product client's own variables (BRENVOXRM_<KEY> or the bare <KEY>), the
// variables of the HTTP, TLS and overlay libraries, and variables named
// after a configuration section (which are ignored). Start-up writes each
// notice as one Warn line; none carries a secret.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "platform/settings/settings.h"

namespace brenvix::cmd {

struct Notice {
  std::string message;
  std::vector<logging::Attr> attrs;
};

// The notices for this store and environment, in a fixed order. Fails on a
// product-client proxy URL that does not parse (the client would ignore
// it), with "invalid configuration: <variable> must be ..."; a product
// client environment that does not convert is left to the client's own
// construction, which fails naming the variable.
Result<std::vector<Notice>> EnvironmentNotices(const settings::Settings& s,
                                               const std::map<std::string, std::string>& env);

}  // namespace brenvix::cmd
