// The authenticator of AWS_IAM workload connections: the workload hands over
// an STS GetCallerIdentity request presigned with its AWS credentials; STS
// runs it and names the signer, who must belong to the connection's account.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "token-issuer/authenticator/connection_authenticator.h"
#include "token-issuer/authenticator/internal/awssts/caller_identity.h"
#include "token-issuer/authenticator/internal/awssts/client.h"
#include "token-issuer/authenticator/internal/awssts/signed_request.h"

namespace brenvix::authenticator::awsiam {

// What runs the presigned request; the STS client by default.
class AWSIdentityClient {
 public:
  virtual ~AWSIdentityClient() = default;
  virtual Result<awssts::CallerIdentity> GetCallerIdentity(
      const Context& ctx, const std::shared_ptr<const awssts::SignedRequest>& request) const = 0;
};

// The STS client seen as an AWSIdentityClient.
std::shared_ptr<const AWSIdentityClient> NewSTSIdentityClient(
    std::shared_ptr<const awssts::Client> client);

// A request may be sent to STS at most this long after, or before, the
// signing time it carries.
inline constexpr Duration kSignWindow = std::chrono::minutes(2);

class Authenticator;
using AuthenticatorOption = std::function<void(Authenticator&)>;
// Replaces the identity client (nullptr leaves none, which is refused).
AuthenticatorOption WithIdentityClient(std::shared_ptr<const AWSIdentityClient> client);

class Authenticator final : public ConnectionAuthenticator {
 public:
  // Errors carry no code: "invalid configuration: missing ...".
  static Result<std::unique_ptr<Authenticator>> NewAuthenticator(
      ConnectionConfig config, const std::vector<AuthenticatorOption>& options = {});

  Result<tokenissuer::models::WorkloadAuthDetails> AuthenticateAndExtractFields(
      const Context& ctx, const IdentityDocument& document) override;
  // The document is a std::shared_ptr<const awssts::SignedRequest>.
  Result<IdentityDocument> ExtractWorkloadIdentityDocument(
      const Context& ctx, const tokenissuer::api::models::IssueRequest& request) override;

 private:
  friend AuthenticatorOption WithIdentityClient(std::shared_ptr<const AWSIdentityClient>);
  Authenticator(ConnectionConfig config, logging::Logger l)
      : ConnectionAuthenticator(std::move(config), std::move(l)) {}

  std::shared_ptr<const AWSIdentityClient> client_;
};

// Decodes the members of the workload's presigned request and validates it.
// Failures carry 2126, or 2128 for a host that is no STS endpoint.
Result<std::shared_ptr<const awssts::SignedRequest>> ValidateAndRebuildRequest(
    const tokenissuer::api::models::AWSSignedRequest& signed_request);

// The identity "<type>/<name>" and the aws.* fields of a caller in the
// connection's account.
Result<tokenissuer::models::WorkloadAuthDetails> ParseCallerIdentityToWorkloadAuthDetails(
    const xrm::WorkloadConnectionBecomeIssuerResponse& config,
    const awssts::CallerIdentity& identity, const std::string& region);

// Puts the internal code of the first STS error value found in `err`'s
// chain in front of it; an error without one is returned as it is.
Error ToErrCode(const Error& err);

}  // namespace brenvix::authenticator::awsiam
