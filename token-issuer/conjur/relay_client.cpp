/*
 * Exchanges a workload's credential for an access token at the product address resolved for its
 * login. A call builds a typed API client over the shared HTTP client, fills one credential field
 * and sorts the answer into token, refusal or plain error. Only an answer with a status other than
 * 200 becomes a RelayError, so callers can tell a refusal from a failed exchange.
 */
#include "token-issuer/conjur/relay_client.h"

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/httpclient/httpclient.h"
#include "token-issuer/api/client/client.h"
#include "token-issuer/api/models/issue_request.h"

namespace brenvix::conjur {
namespace {

namespace client = tokenissuer::api::client;
namespace models = tokenissuer::api::models;

constexpr Duration kRelayTimeout = std::chrono::seconds(30);

}  // namespace

std::string RelayError::Error() const {
  return fmt::format("relay error (HTTP {}, code {}): {}", StatusCode, Code, Message);
}

brenvix::Error RelayError::AsError() const { return brenvix::Error::WithPayload(Error(), *this); }

std::shared_ptr<const httpclient::Client> DefaultRelayHTTPClient() {
  // Built once, on the first call, even when several threads arrive together. If that fails, the
  // null pointer is kept for the life of the process and IssueToken reports it on each call.
  static const std::shared_ptr<const httpclient::Client> kClient =
      []() -> std::shared_ptr<const httpclient::Client> {
    httpclient::ClientOptions o;
    o.timeout = kRelayTimeout;
    o.redirects = httpclient::RedirectPolicy::kSameOrigin;
    auto c = httpclient::Client::New(o);
    return c ? *c : nullptr;
  }();
  return kClient;
}

std::unique_ptr<RelayClient> newRelayClient() {
  return std::make_unique<RelayClient>(DefaultRelayHTTPClient());
}

Result<std::string> RelayClient::IssueToken(const Context& ctx,
                                            const conjurshared::ResolvedConjurIdentity& identity,
                                            std::string_view credential_type,
                                            const std::string& credential) const {
  if (!httpClient_) return Failf("creating client: no HTTP client");
  auto c = client::NewClientWithResponses(identity.BrenvixURL,
                                          {client::WithHTTPClient(client::DoerOf(httpClient_))});
  if (!c) return Fail(Error::Wrap("creating client", c.error()));

  models::IssueRequest request;
  request.credential_type = std::string(credential_type);
  // An empty hint leaves the field unset instead of sending an empty string.
  if (!identity.RoleHint.empty()) request.role_hint = identity.RoleHint;
  // Exactly one credential field is filled. An unknown type ends here, before anything is sent.
  if (credential_type == models::kCredentialTypeJWT) {
    request.jwt = credential;
  } else if (credential_type == models::kCredentialTypeAPIKey) {
    request.api_key = credential;
  } else {
    return Failf("unsupported credential type: {}", text::Quote(credential_type));
  }

  auto answer = (*c)->IssueBVXTokenWithResponse(ctx, identity.TeamName,
                                                identity.WorkloadConnectionName, request);
  if (!answer)
    return Fail(Error::Wrapf(answer.error(), "relay request to {}",
                             httpclient::RedactUrl(identity.BrenvixURL)));

  if (answer->StatusCode() == 200) {
    // A 200 without a token counts as a failure, so a caller that gets a value can rely on its not
    // being empty.
    if (answer->JSON200 && !answer->JSON200->token.empty()) return answer->JSON200->token;
    return Failf("empty token in response");
  }
  // Starts with code 0 and the raw body, which stay for statuses without a parsed body. A 401 with
  // {"code":2104,...} thus gives StatusCode 401, Code 0 and the whole JSON text as Message.
  RelayError refusal{answer->StatusCode(), 0, answer->Body};
  if (answer->JSON400) {
    refusal.Code = answer->JSON400->code;
    refusal.Message = answer->JSON400->error;
  } else if (answer->JSON404) {
    refusal.Code = answer->JSON404->code;
    refusal.Message = answer->JSON404->error;
  }
  return Fail(refusal.AsError());
}

}  // namespace brenvix::conjur
