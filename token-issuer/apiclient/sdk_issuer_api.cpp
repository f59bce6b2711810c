/*
 * Runs the two registration operations on a shared SDK client and translates what they return into
 * the SDKOutcome form that Wrapper reads. Each method builds the request, executes it and hands
 * the temporary result to Seen, which moves the record and error out of it. The client is held by
 * shared ownership, so it lives at least as long as the IssuerAPI built on it.
 */
#include "token-issuer/apiclient/sdk_issuer_api.h"

#include "client/xrm/api_client.h"
#include "client/xrm/ops/api_workload_connections.h"

namespace brenvix::apiclient {
namespace {

// What the generated operation saw, in the wrapper's terms: the record,
// or the error (a 304 answer among them, which the wrapper reads by its
// status), with the answer's status and headers whenever one arrived.
template <typename T>
SDKOutcome<T> Seen(xrm::ExecuteResult<T>&& r) {
  SDKOutcome<T> out;
  // The answer is recorded before the error is looked at, because Wrapper decides on 304 and 404
  // by status even when an error came too.
  if (r.response) {
    HTTPAnswer http;
    http.status = r.response->status;
    for (const auto& line : r.response->headers.lines()) {
      http.headers.emplace_back(line.name, line.value);
    }
    out.http = std::move(http);
  }
  // An error wins over a result: the record stays null and only the answer travels with it.
  if (r.error) {
    out.err = std::move(r.error);
    return out;
  }
  // Success without a decoded result leaves both record and error unset.
  if (r.result) out.record = std::make_shared<const T>(std::move(*r.result));
  return out;
}

class SDKIssuerAPI final : public IssuerAPI {
 public:
  explicit SDKIssuerAPI(std::shared_ptr<const xrm::APIClient> c) : client_(std::move(c)) {}

  SDKOutcome<xrm::WorkloadConnectionBecomeIssuerResponse> WorkloadConnectionBecomeIssuer(
      const Context& ctx, const std::string& team_name, const std::string& connection_name,
      const xrm::WorkloadConnectionBecomeIssuerRequest& body,
      const std::string& if_none_match) override {
    // IfNoneMatch is set even for an empty tag, so a first registration also carries the header.
    return Seen(client_->WorkloadConnectionsAPI
                    ->WorkloadConnectionBecomeIssuer(ctx, team_name, connection_name)
                    .WorkloadConnectionBecomeIssuerRequest(body)
                    .IfNoneMatch(if_none_match)
                    .Execute());
  }

  SDKOutcome<xrm::WorkloadConnectionAPIKeyValidationMetadata>
  GetWorkloadConnectionAPIKeyValidationMetadata(const Context& ctx, const std::string& team_name,
                                                const std::string& workload_connection_id,
                                                const std::string& credential_id,
                                                const std::string& if_none_match) override {
    return Seen(client_->WorkloadConnectionsAPI
                    ->GetWorkloadConnectionAPIKeyValidationMetadata(
                        ctx, team_name, workload_connection_id, credential_id)
                    .IfNoneMatch(if_none_match)
                    .Execute());
  }

 private:
  std::shared_ptr<const xrm::APIClient> client_;
};

}  // namespace

std::shared_ptr<IssuerAPI> NewSDKIssuerAPI(std::shared_ptr<const xrm::APIClient> client) {
  return std::make_shared<SDKIssuerAPI>(std::move(client));
}

}  // namespace brenvix::apiclient
