// The client of the issue-token API: sends one issue-token request to an
// issuer at a base URL and hands back the raw answer, or the answer parsed
// by status. Failures of any step are returned unchanged; an answer of any
// status is no failure.
//
// A Client does not change after NewClient; several threads may use it at
// once as far as its transport allows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"
#include "token-issuer/api/models/error_response.h"
#include "token-issuer/api/models/issue_request.h"

namespace brenvix::tokenissuer::api::client {

using HttpRequest = httpclient::Request;
using HttpResponse = httpclient::Response;

// The transport. The exchange honours the context's cancellation and deadline.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;
};

// The platform HTTP client as a transport.
std::shared_ptr<HttpRequestDoer> DoerOf(std::shared_ptr<const httpclient::Client> client);

// May change a request before it is sent; a failure stops the call.
using RequestEditorFn = std::function<Status(const Context& ctx, HttpRequest& request)>;

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual Result<HttpResponse> IssueBVXToken(const Context& ctx, std::string_view team_name,
                                             std::string_view connection_name,
                                             const models::IssueRequest& body,
                                             std::vector<RequestEditorFn> editors = {}) const = 0;
};

class Client;
using ClientOption = std::function<Status(Client& client)>;

class Client : public ClientInterface {
 public:
  // The issuer's base URL; ends with "/" once the client is made.
  std::string Server;
  std::shared_ptr<HttpRequestDoer> HTTPClient;
  // Applied to every request, before the per-call editors.
  std::vector<RequestEditorFn> RequestEditors;

  Result<HttpResponse> IssueBVXToken(const Context& ctx, std::string_view team_name,
                                     std::string_view connection_name,
                                     const models::IssueRequest& body,
                                     std::vector<RequestEditorFn> editors = {}) const override;
  Result<HttpResponse> IssueBVXTokenWithBody(const Context& ctx, std::string_view team_name,
                                             std::string_view connection_name,
                                             std::string_view content_type, std::string body,
                                             std::vector<RequestEditorFn> editors = {}) const;

 private:
  Result<HttpResponse> Send(const Context& ctx, Result<HttpRequest> request,
                            const std::vector<RequestEditorFn>& editors) const;
};

// Options apply in order; the first failure ends the call. Without a
// transport option the client gets a new platform HTTP client with no
// overall time limit that follows redirects only within the issuer's
// origin (the request body holds the workload's credential).
Result<std::shared_ptr<Client>> NewClient(std::string server,
                                          std::vector<ClientOption> options = {});
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// POST <base>/v1/teams/<team>/workloads/<connection>/issue_token. Each path
// value becomes one segment: bytes other than letters, digits and
// - _ . ~ $ & + : = @ are percent-encoded, and the dots of a segment that
// is only dots are too, so that no value can climb out of its place.
Result<HttpRequest> NewIssueBVXTokenRequestWithBody(std::string_view server,
                                                    std::string_view team_name,
                                                    std::string_view connection_name,
                                                    std::string_view content_type,
                                                    std::string body);
// The same with the JSON of `body` and "application/json".
Result<HttpRequest> NewIssueBVXTokenRequest(std::string_view server, std::string_view team_name,
                                            std::string_view connection_name,
                                            const models::IssueRequest& body);

struct IssueBVXTokenResponse {
  std::string Body;
  std::optional<HttpResponse> HTTPResponse;
  std::optional<models::IssueResponse> JSON200;
  std::optional<models::ErrorResponse> JSON400;
  std::optional<models::ErrorResponse> JSON404;
  std::optional<models::ErrorResponse> JSON502;
  std::optional<models::ErrorResponse> JSON503;

  // The answer's status; 0 without an answer.
  int StatusCode() const { return HTTPResponse ? HTTPResponse->status : 0; }
};

// Fills the typed field of a documented status when the answer's
// Content-Type contains "json" (as written: case matters). A body that does
// not decode there is an error.
Result<IssueBVXTokenResponse> ParseIssueBVXTokenResponse(HttpResponse response);

class ClientWithResponses {
 public:
  explicit ClientWithResponses(std::shared_ptr<const ClientInterface> client)
      : client_(std::move(client)) {}

  Result<IssueBVXTokenResponse> IssueBVXTokenWithResponse(
      const Context& ctx, std::string_view team_name, std::string_view connection_name,
      const models::IssueRequest& body, std::vector<RequestEditorFn> editors = {}) const;

 private:
  std::shared_ptr<const ClientInterface> client_;
};

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(
    std::string server, std::vector<ClientOption> options = {});

}  // namespace brenvix::tokenissuer::api::client
