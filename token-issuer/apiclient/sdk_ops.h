// The two registration operations as the SDK's generated operations run
// them, seen as plain status, headers, body and error. Kept apart from the
// token path's own record types, which share the generated records' names.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace xrm {
class APIClient;
}

namespace brenvix::apiclient {

struct OpAnswer {
  // Set when an answer came back with the error (or without one).
  std::optional<int> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<Error> err;
};

// WorkloadConnectionBecomeIssuer with `body_json` as its body (the
// registration record's JSON) and If-None-Match `if_none_match`, also when
// empty.
OpAnswer BecomeIssuerOp(const xrm::APIClient& client, const Context& ctx,
                        const std::string& team_name, const std::string& connection_name,
                        const std::string& body_json, const std::string& if_none_match);

// GetWorkloadConnectionAPIKeyValidationMetadata with If-None-Match.
OpAnswer APIKeyValidationMetadataOp(const xrm::APIClient& client, const Context& ctx,
                                    const std::string& team_name,
                                    const std::string& workload_connection_id,
                                    const std::string& credential_id,
                                    const std::string& if_none_match);

}  // namespace brenvix::apiclient
