/*
 * Runs the two registration operations for callers that want the raw answer in place of decoded
 * records. Both go through the generated request builders and end in Seen, which copies status,
 * headers, body and error side by side. The registration body arrives as JSON text and is decoded
 * into the request record before anything is sent.
 */
#include "token-issuer/apiclient/sdk_ops.h"

#include "client/xrm/api_client.h"
#include "client/xrm/ops/api_workload_connections.h"

namespace brenvix::apiclient {
namespace {

template <typename T>
OpAnswer Seen(const xrm::ExecuteResult<T>& r) {
  OpAnswer out;
  // The error is copied without returning early, so a failed call that got an answer still shows
  // its status and body.
  out.err = r.error;
  if (r.response) {
    out.status = r.response->status;
    for (const auto& line : r.response->headers.lines()) {
      out.headers.emplace_back(line.name, line.value);
    }
    out.body = r.response->body;
  }
  return out;
}

}  // namespace

OpAnswer BecomeIssuerOp(const xrm::APIClient& client, const Context& ctx,
                        const std::string& team_name, const std::string& connection_name,
                        const std::string& body_json, const std::string& if_none_match) {
  xrm::WorkloadConnectionBecomeIssuerRequest body;
  // Text that does not decode ends here: the outcome has an error but no status, and no request is
  // made.
  if (auto st = xrm::Unmarshal(body_json, body); !st) {
    return OpAnswer{std::nullopt, {}, {}, Error::Wrap("registration body", st.error())};
  }
  return Seen(client.WorkloadConnectionsAPI
                  ->WorkloadConnectionBecomeIssuer(ctx, team_name, connection_name)
                  .WorkloadConnectionBecomeIssuerRequest(std::move(body))
                  .IfNoneMatch(if_none_match)
                  .Execute());
}

OpAnswer APIKeyValidationMetadataOp(const xrm::APIClient& client, const Context& ctx,
                                    const std::string& team_name,
                                    const std::string& workload_connection_id,
                                    const std::string& credential_id,
                                    const std::string& if_none_match) {
  return Seen(client.WorkloadConnectionsAPI
                  ->GetWorkloadConnectionAPIKeyValidationMetadata(ctx, team_name,
                                                                 workload_connection_id,
                                                                 credential_id)
                  .IfNoneMatch(if_none_match)
                  .Execute());
}

}  // namespace brenvix::apiclient
