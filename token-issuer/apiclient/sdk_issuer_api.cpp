#include "token-issuer/apiclient/sdk_issuer_api.h"

#include "platform/core/json_reader.h"
#include "token-issuer/apiclient/sdk_ops.h"

namespace brenvix::apiclient {
namespace {

// The generated operation has sorted the answer and decoded a success body
// into the SDK's record; the token path reads the same bytes into its own.
template <typename T, typename Decode>
SDKOutcome<T> Sorted(OpAnswer r, Decode decode) {
  SDKOutcome<T> out;
  if (r.status) out.http = HTTPAnswer{*r.status, std::move(r.headers)};
  if (r.err) {
    out.err = std::move(r.err);
    return out;
  }
  if (!r.status || *r.status == 204 || *r.status == 304) return out;
  auto parsed = json::ParseDocument(r.body);
  if (parsed && parsed->IsNull()) return out;
  auto record = decode(r.body);
  if (!record) {
    return {nullptr, std::nullopt,
            Error::Wrap("error unmarshalling the raw HTTP response body", record.error())};
  }
  out.record = std::make_shared<const T>(std::move(*record));
  return out;
}

class SDKIssuerAPI final : public IssuerAPI {
 public:
  explicit SDKIssuerAPI(std::shared_ptr<const xrm::APIClient> c) : client_(std::move(c)) {}

  SDKOutcome<xrm::WorkloadConnectionBecomeIssuerResponse> WorkloadConnectionBecomeIssuer(
      const Context& ctx, const std::string& team_name, const std::string& connection_name,
      const xrm::WorkloadConnectionBecomeIssuerRequest& body,
      const std::string& if_none_match) override {
    return Sorted<xrm::WorkloadConnectionBecomeIssuerResponse>(
        BecomeIssuerOp(*client_, ctx, team_name, connection_name, xrm::ToJSON(body),
                       if_none_match),
        [](const std::string& text) { return xrm::BecomeIssuerResponseFromJSON(text); });
  }

  SDKOutcome<xrm::WorkloadConnectionAPIKeyValidationMetadata>
  GetWorkloadConnectionAPIKeyValidationMetadata(const Context& ctx, const std::string& team_name,
                                                const std::string& workload_connection_id,
                                                const std::string& credential_id,
                                                const std::string& if_none_match) override {
    return Sorted<xrm::WorkloadConnectionAPIKeyValidationMetadata>(
        APIKeyValidationMetadataOp(*client_, ctx, team_name, workload_connection_id,
                                   credential_id, if_none_match),
        [](const std::string& text) { return xrm::APIKeyValidationMetadataFromJSON(text); });
  }

 private:
  std::shared_ptr<const xrm::APIClient> client_;
};

}  // namespace

std::shared_ptr<IssuerAPI> NewSDKIssuerAPI(std::shared_ptr<const xrm::APIClient> client) {
  return std::make_shared<SDKIssuerAPI>(std::move(client));
}

}  // namespace brenvix::apiclient
