// The login relay's way out: the workload's credential goes as an
// issue-token request to the issue-token endpoint under the product
// address the mapper resolved for the login.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"
#include "token-issuer/conjurshared/resolved.h"

namespace brenvix::conjur {

// A refusal of the issue-token endpoint: its status and, when it sent a
// 400 or 404 error body, that body's code and message; otherwise code 0
// and the whole answer body.
struct RelayError {
  int StatusCode = 0;
  int Code = 0;
  std::string Message;

  // "relay error (HTTP <status>, code <code>): <message>"
  std::string Error() const;
  bool IsUnauthorized() const { return StatusCode == 401; }
  bool IsForbidden() const { return StatusCode == 403; }
  bool IsNotFound() const { return StatusCode == 404; }

  // As an error value; found again with Error::As<RelayError>().
  brenvix::Error AsError() const;
};

// The relay's HTTP client: 30 s for a whole exchange, redirects followed
// only within the endpoint's origin (the body holds the credential). One
// client serves every relay, so that connections are reused.
std::shared_ptr<const httpclient::Client> DefaultRelayHTTPClient();

class RelayClient {
 public:
  explicit RelayClient(std::shared_ptr<const httpclient::Client> http_client)
      : httpClient_(std::move(http_client)) {}

  // Relays the credential ("api_key" or "jwt") for the identity's team and
  // workload connection, with the role hint when the identity has one.
  // A refusal is a RelayError, returned unwrapped.
  Result<std::string> IssueToken(const Context& ctx,
                                 const conjurshared::ResolvedConjurIdentity& identity,
                                 std::string_view credential_type,
                                 const std::string& credential) const;

 private:
  std::shared_ptr<const httpclient::Client> httpClient_;
};

// A relay client over the default HTTP client.
std::unique_ptr<RelayClient> newRelayClient();

}  // namespace brenvix::conjur
