// A presigned STS GetCallerIdentity request as a workload hands it over,
// checked so that forwarding it to STS can only ever ask STS who signed it.
//
// Only this package can make a SignedRequest, and only through
// NewSignedRequest, so every SignedRequest in the process has passed
// validation.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::authenticator::awssts {

// Header name (canonical form) -> values in the order met.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The outbound request for STS, bound to the caller's context.
struct OutboundRequest {
  Context ctx;
  httpclient::Request request;
};

class SignedRequest {
 public:
  virtual ~SignedRequest() = default;
  SignedRequest(const SignedRequest&) = delete;
  SignedRequest& operator=(const SignedRequest&) = delete;

  // A copy of the body.
  virtual std::string Body() const = 0;
  // The region of the credential scope.
  virtual std::string GetAuthRegion() const = 0;
  // POST to "https://<Host>/" with the signed headers, Authorization,
  // Content-Type and, unless Accept was signed, "Accept: application/json".
  virtual Result<OutboundRequest> HTTPRequest(const Context& ctx) const = 0;
  // A copy of the header map.
  virtual HeaderMap Headers() const = 0;
  // The X-Amz-Date instant (UTC).
  virtual TimePoint SignedAt() const = 0;

 private:
  // Sealed: the one implementation lives in this package.
  friend class SignedRequestImpl;
  SignedRequest() = default;
};

// Builds the header map (names merged under their canonical form), copies
// the body and validates; the first failing rule decides the error.
Result<std::shared_ptr<const SignedRequest>> NewSignedRequest(
    std::string_view method, const std::map<std::string, std::vector<std::string>>& headers,
    std::string_view body);

// Accepts `host` only when it is a genuine STS endpoint for `region`.
Status ValidateHost(std::string_view host, std::string_view region);

}  // namespace brenvix::authenticator::awssts
