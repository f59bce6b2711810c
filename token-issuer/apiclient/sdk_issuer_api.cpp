#include "token-issuer/apiclient/sdk_issuer_api.h"

#include "platform/core/json_reader.h"
#include "token-issuer/apiclient/sdk_call.h"

namespace brenvix::apiclient {
namespace {

template <typename T, typename Decode>
SDKOutcome<T> Run(const xrm::APIClient& client, const Context& ctx, const RawCall& call,
                  Decode decode) {
  RawOutcome r = CallProduct(client, ctx, call);
  if (!r.status) return {nullptr, std::nullopt, r.err};
  SDKOutcome<T> out;
  out.http = HTTPAnswer{*r.status, r.headers};
  if (r.err) {
    out.err = r.err;
    return out;
  }
  if (*r.status == 204 || *r.status == 304) return out;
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
    RawCall p;
    p.span_name = "WorkloadConnectionsAPIService.WorkloadConnectionBecomeIssuer";
    p.method = "POST";
    p.path = "/v1/_internal/teams/" + EscapePathSegment(team_name) +
             "/connections/workloads/" + EscapePathSegment(connection_name) +
             "/become-issuer";
    p.body = xrm::ToJSON(body);
    p.headers["Content-Type"] = "application/json";
    p.headers["Accept"] = "application/json";
    p.headers["If-None-Match"] = if_none_match;
    return Run<xrm::WorkloadConnectionBecomeIssuerResponse>(
        *client_, ctx, p,
        [](const std::string& text) { return xrm::BecomeIssuerResponseFromJSON(text); });
  }

  SDKOutcome<xrm::WorkloadConnectionAPIKeyValidationMetadata>
  GetWorkloadConnectionAPIKeyValidationMetadata(const Context& ctx, const std::string& team_name,
                                                const std::string& workload_connection_id,
                                                const std::string& credential_id,
                                                const std::string& if_none_match) override {
    RawCall p;
    p.span_name = "WorkloadConnectionsAPIService.GetWorkloadConnectionAPIKeyValidationMetadata";
    p.method = "GET";
    p.path = "/v1/_internal/teams/" + EscapePathSegment(team_name) +
             "/connections/workloads/" + EscapePathSegment(workload_connection_id) +
             "/api-keys/" + EscapePathSegment(credential_id);
    p.headers["Accept"] = "application/json";
    p.headers["If-None-Match"] = if_none_match;
    return Run<xrm::WorkloadConnectionAPIKeyValidationMetadata>(
        *client_, ctx, p,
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
