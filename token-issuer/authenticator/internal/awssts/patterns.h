// The fixed regular expressions of the validator: AWS regions, STS hosts,
// access key ids and signatures. Compiled once, read-only afterwards.
#pragma once

#include <string_view>

#include "platform/core/error.h"

namespace brenvix::authenticator::awssts {

bool MatchRegion(std::string_view region);
bool MatchAccessKeyID(std::string_view id);
bool MatchSignature(std::string_view sig);

}  // namespace brenvix::authenticator::awssts
