// What every workload authenticator offers. The resolver hands one to each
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
#include "token-issuer/models/token_header.h"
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

// One request's own authenticator, as the resolver hands it out: held by
// value, so that handing one out allocates nothing. Mostly a handle on the
// one authenticator that every request of the connection shares (made as the
// connection's record entered the cache), with the token header made with
// it; the reference it holds counts on a block kept by the handing thread
// (sync::LocalRef), not on one that every thread writes. Otherwise one made
// for this request alone.
class RequestAuthenticator final : public WorkloadAuthenticator {
 public:
  RequestAuthenticator() = default;
  explicit RequestAuthenticator(std::unique_ptr<WorkloadAuthenticator> own)
      : own_(std::move(own)), a_(own_.get()) {}
  // `header`, when given, lives as long as what `shared` keeps alive.
  RequestAuthenticator(std::shared_ptr<WorkloadAuthenticator> shared,
                       const tokenissuer::models::TokenHeader* header)
      : shared_(std::move(shared)), a_(shared_.get()), header_(header) {}

  explicit operator bool() const { return a_ != nullptr; }

  Result<tokenissuer::models::WorkloadAuthDetails> AuthenticateAndExtractFields(
      const Context& ctx, const IdentityDocument& document) override {
    return a_->AuthenticateAndExtractFields(ctx, document);
  }
  Result<IdentityDocument> ExtractWorkloadIdentityDocument(
      const Context& ctx, const tokenissuer::api::models::IssueRequest& request) override {
    return a_->ExtractWorkloadIdentityDocument(ctx, request);
  }
  const ConnectionConfig& GetConfig() const override { return a_->GetConfig(); }
  std::string JWKProof() const override { return a_->JWKProof(); }

  // The header of the connection's tokens, written once with JWKProof(); null
  // when the token issuer is to write it from JWKProof() itself.
  const tokenissuer::models::TokenHeader* TokenHeader() const { return header_; }

 private:
  std::unique_ptr<WorkloadAuthenticator> own_;
  std::shared_ptr<WorkloadAuthenticator> shared_;
  WorkloadAuthenticator* a_ = nullptr;
  const tokenissuer::models::TokenHeader* header_ = nullptr;
};

// Whether `got` names the credential type `want` (lower-case ASCII),
// compared as Unicode simple case folding does ("API_KEY", and a Kelvin
// sign for "k", both match "api_key").
bool CredentialTypeIs(std::string_view got, std::string_view want);

// A readable name of the document's type, for error texts.
std::string DocumentTypeName(const IdentityDocument& document);

}  // namespace brenvix::authenticator
