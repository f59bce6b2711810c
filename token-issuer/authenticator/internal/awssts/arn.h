// AWS ARNs: "arn:partition:service:region:account:resource".
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::authenticator::awssts {

struct ARN {
  std::string partition;
  std::string service;
  std::string region;
  std::string account_id;
  std::string resource;  // keeps any further ":"
};

// Fails with "arn: invalid prefix" or "arn: not enough sections".
Result<ARN> ParseARN(std::string_view arn);

}  // namespace brenvix::authenticator::awssts
