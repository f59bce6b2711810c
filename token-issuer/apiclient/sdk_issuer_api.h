// The two registration operations through the SDK's generated operations.
#pragma once

#include <memory>

#include "token-issuer/apiclient/wrapper.h"

namespace xrm {
class APIClient;
}

namespace brenvix::apiclient {

std::shared_ptr<IssuerAPI> NewSDKIssuerAPI(std::shared_ptr<const xrm::APIClient> client);

}  // namespace brenvix::apiclient
