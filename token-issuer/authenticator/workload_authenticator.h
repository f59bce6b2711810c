// What every workload authenticator offers. The resolver builds one per
// issue-token request from the connection's cached record; the token issuer
// calls, in this order and from that request alone,
// ExtractWorkloadIdentityDocument, AuthenticateAndExtractFields, GetConfig
// and JWKProof, then drops it.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/api/models/issue_request.h"
#include "token-issuer/models/sdk_records.h"
#include "token-issuer/models/token_path.h"

namespace brenvix::authenticator {

// The credential as one authenticator extracted it; only the same
// authenticator knows its kind (the JWT text, a parsed API key, a validated
// presigned STS request).
using IdentityDocument = std::any;

using ConnectionConfig = std::shared_ptr<const xrm::WorkloadConnectionBecomeIssuerResponse>;

class WorkloadAuthenticator {
 public:
  virtual ~WorkloadAuthenticator() = default;

  // Verifies a document made by ExtractWorkloadIdentityDocument, runs the
  // connection's Cedar policy, and returns the identity and claims. A
  // failure carries an internal code first in its chain.
  virtual Result<tokenissuer::models::WorkloadAuthDetails> AuthenticateAndExtractFields(
      const Context& ctx, const IdentityDocument& document) = 0;

  // Takes the credential out of the request body. A credential type that is
  // not this authenticator's fails with code 2106.
  virtual Result<IdentityDocument> ExtractWorkloadIdentityDocument(
      const Context& ctx, const tokenissuer::api::models::IssueRequest& request) = 0;

  // The become-issuer answer the authenticator was built with; shared with
  // the cached record and only read.
  virtual const ConnectionConfig& GetConfig() const = 0;

  // The answer's signature, or "" without one: the token's "jwk_proof".
  virtual std::string JWKProof() const = 0;
};

// Whether `got` names the credential type `want` (lower-case ASCII),
// compared as Unicode simple case folding does ("API_KEY", and a Kelvin
// sign for "k", both match "api_key").
bool CredentialTypeIs(std::string_view got, std::string_view want);

// A readable name of the document's type, for error texts.
std::string DocumentTypeName(const IdentityDocument& document);

}  // namespace brenvix::authenticator
