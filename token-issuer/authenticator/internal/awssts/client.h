// The STS client: sends a validated presigned GetCallerIdentity request to
// the STS host it was signed for and classifies the answer by the package's
// error values.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"
#include "token-issuer/authenticator/internal/awssts/caller_identity.h"
#include "token-issuer/authenticator/internal/awssts/signed_request.h"

namespace brenvix::authenticator::awssts {

// Sends one exchange. The default sends through one process-wide HTTP
// client (10 s limit, redirects returned as answers); tests replace it to
// reach a local fake.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual Result<httpclient::Response> Do(const Context& ctx,
                                          const httpclient::Request& req) const = 0;
};
std::shared_ptr<const HTTPDoer> DefaultHTTPDoer();

// The largest part of an answer body that is read; the rest is dropped.
inline constexpr std::size_t kMaxResponseBody = 65536;
inline constexpr Duration kRequestTimeout = std::chrono::seconds(10);

class Client;
using ClientOption = std::function<void(Client&)>;

class Client {
 public:
  // Defaults: signed at most 15 minutes ago and at most 2 minutes ahead.
  static std::shared_ptr<Client> NewClient(std::initializer_list<ClientOption> options = {});
  static std::shared_ptr<Client> NewClient(const std::vector<ClientOption>& options);

  // One call of STS. The context cancels the call.
  Result<CallerIdentity> GetCallerIdentity(const Context& ctx,
                                           const std::shared_ptr<const SignedRequest>& req) const;

  Duration max_sign_age() const { return max_sign_age_; }
  Duration max_sign_ahead() const { return max_sign_ahead_; }

 private:
  friend ClientOption WithSignTimeWindow(Duration, Duration);
  friend ClientOption WithHTTPDoer(std::shared_ptr<const HTTPDoer>);
  friend ClientOption WithClock(Clock*);
  Client();

  std::shared_ptr<const HTTPDoer> c_;
  Duration max_sign_age_ = std::chrono::minutes(15);
  Duration max_sign_ahead_ = std::chrono::minutes(2);
  Clock* clock_ = &SystemClock();
};

ClientOption WithSignTimeWindow(Duration max_age, Duration max_ahead);
// For tests: another transport, another time source.
ClientOption WithHTTPDoer(std::shared_ptr<const HTTPDoer> doer);
ClientOption WithClock(Clock* clock);

// The error code of an STS error answer.
class ErrorResponse {
 public:
  explicit ErrorResponse(std::string code = {}) : code_(std::move(code)) {}
  const std::string& Code() const { return code_; }
  bool IsThrottled() const;
  bool IsRetryable() const;

 private:
  std::string code_;
};

// Answer decoding, by content type: XML for text/xml and application/xml,
// JSON otherwise.
bool IsXMLContentType(std::string_view content_type);
Result<CallerIdentity> UnmarshalCallerIdentity(std::string_view content_type,
                                               std::string_view body);
Result<ErrorResponse> UnmarshalErrorResponse(std::string_view content_type, std::string_view body);

}  // namespace brenvix::authenticator::awssts
