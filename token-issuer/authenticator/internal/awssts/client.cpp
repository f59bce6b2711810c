/*
 * Sends a presigned request to STS once and sorts the outcome into the package's error values.
 * GetCallerIdentity refuses a missing request, or one signed outside the time window, before
 * anything is sent; it then sends through the doer, cuts the body and decodes it by content type.
 * A status other than 200 is classified by status and error code together. Options are applied
 * while a Client is built, and clients given no doer of their own share one transport.
 */
#include "token-issuer/authenticator/internal/awssts/client.h"

#include <fmt/format.h>

#include "platform/core/blocking.h"
#include "platform/core/time_text.h"
#include "platform/logging/logger.h"
#include "token-issuer/authenticator/internal/awssts/errors.h"
#include "token-issuer/authenticator/internal/awssts/httputil.h"

namespace brenvix::authenticator::awssts {
namespace {

// One HTTP client for every STS call of the process, so that connections
// to STS are pooled.
class SharedDoer final : public HTTPDoer {
 public:
  // A constructor cannot return a Result, so an error from New is stored and Do answers each call
  // with it.
  SharedDoer() {
    httpclient::ClientOptions o;
    o.timeout = kRequestTimeout;
    // A redirect comes back as an ordinary answer, so the signed request is not carried on to
    // another host; a 301 ends as ErrSTSRejected.
    o.redirects = httpclient::RedirectPolicy::kNone;
    o.http2 = false;
    // Bodies are cut at kMaxResponseBody after reading; anything far beyond
    // that is refused outright rather than buffered.
    o.max_body_bytes = 1u << 20;
    auto c = httpclient::Client::New(std::move(o));
    if (c)
      client_ = std::move(*c);
    else
      init_error_ = c.error();
  }
  Result<httpclient::Response> Do(const Context& ctx,
                                  const httpclient::Request& req) const override {
    if (!client_) return Fail(*init_error_);
    return client_->Do(ctx, req);
  }

 private:
  std::shared_ptr<httpclient::Client> client_;
  std::optional<Error> init_error_;
};

// Without a code the text ends in a space, as in "status 408 ".
std::string StatusDetail(int status, const std::string& code) {
  return fmt::format("status {} {}", status, code);
}

}  // namespace

std::shared_ptr<const HTTPDoer> DefaultHTTPDoer() {
  // A function-local static is built on first use and only once, even when several threads arrive
  // together.
  static const std::shared_ptr<const HTTPDoer> doer = std::make_shared<SharedDoer>();
  return doer;
}

Client::Client() : c_(DefaultHTTPDoer()) {}

std::shared_ptr<Client> Client::NewClient(std::initializer_list<ClientOption> options) {
  // Naming the vector type selects the other overload; passing the list on would call this one
  // again.
  return NewClient(std::vector<ClientOption>(options));
}

std::shared_ptr<Client> Client::NewClient(const std::vector<ClientOption>& options) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Client> c(new Client());
  for (const auto& opt : options) {
    // Calling an empty std::function would throw, so it is skipped. Options run in order, and a
    // later one overrides an earlier one.
    if (opt) opt(*c);
  }
  return c;
}

ClientOption WithSignTimeWindow(Duration max_age, Duration max_ahead) {
  return [=](Client& c) {
    c.max_sign_age_ = max_age;
    c.max_sign_ahead_ = max_ahead;
  };
}

ClientOption WithHTTPDoer(std::shared_ptr<const HTTPDoer> doer) {
  return [doer = std::move(doer)](Client& c) { c.c_ = doer; };
}

ClientOption WithClock(Clock* clock) {
  // The clock is not owned and must outlive the client; null selects the system clock.
  return [clock](Client& c) { c.clock_ = clock ? clock : &SystemClock(); };
}

Result<CallerIdentity> Client::GetCallerIdentity(
    const Context& ctx, const std::shared_ptr<const SignedRequest>& req) const {
  if (!req) return Fail(Failure(ErrMalformedSignedRequest(), "missing signed request"));

  TimePoint signed_at = req->SignedAt();
  Duration age = clock_->Now() - signed_at;
  // Both limits are inclusive. With the defaults an age of exactly 15 minutes passes, as does one
  // of -2 minutes, while -2 minutes and 1 second is refused.
  if (age > max_sign_age_ || age < -max_sign_ahead_) {
    return Fail(
        Failure(ErrSignedOutsideWindow(), "signed at " + text::FormatRFC3339(signed_at, false)));
  }

  auto out = req->HTTPRequest(ctx);
  if (!out)
    return Fail(Error::Wrap("building http request to AWS STS from signed request provided failed",
                            out.error()));
  out->request.timeout = kRequestTimeout;

  auto resp = c_->Do(out->ctx, out->request);
  if (!resp) {
    // Not an outage: the call is to be made again where it may wait.
    if (IsWouldBlock(resp.error())) return Fail(resp.error());
    // An answer far beyond the read limit is refused while reading it.
    if (resp.error().Is(httpclient::ErrBodyTooLarge())) {
      return Fail(Failure(ErrSTSUnavailable(), "reading response: " + resp.error().Message()));
    }
    return Fail(Failure(ErrSTSUnavailable(), resp.error().Message()));
  }
  std::string_view body = resp->body;
  // The view points into resp, which must stay alive until decoding is done. XML that loses its
  // closing tags here fails to decode.
  if (body.size() > kMaxResponseBody) body = body.substr(0, kMaxResponseBody);
  std::string content_type = resp->headers.Get("Content-Type").value_or("");
  int status = resp->status;

  if (status != 200) {
    // If the body cannot be decoded the code stays empty and the status alone decides, so a
    // garbled 429 still counts as throttled.
    ErrorResponse er;
    if (auto decoded = UnmarshalErrorResponse(content_type, body)) {
      er = std::move(*decoded);
    } else {
      logging::GetLogger().DebugContext(ctx, "cannot decode aws sts error response",
                                        {{"error", decoded.error().Message()}});
    }
    // Tested before throttling, so 503 with "Throttling" and 429 with "RequestTimeout" are both
    // unavailable.
    if (status >= 500 || status == 408 || er.IsRetryable()) {
      return Fail(Failure(ErrSTSUnavailable(), StatusDetail(status, er.Code())));
    }
    if (status == 429 || er.IsThrottled()) {
      return Fail(Failure(ErrSTSThrottled(), StatusDetail(status, er.Code())));
    }
    // All that is left lands here, redirects included.
    return Fail(Failure(ErrSTSRejected(), StatusDetail(status, er.Code())));
  }

  // A 200 answer that decodes but has no account passes here; CallerIdentity::Parse is what
  // refuses it.
  auto id = UnmarshalCallerIdentity(content_type, body);
  if (!id) return Fail(Failure(ErrSTSUnavailable(), "decoding response: " + id.error().Message()));
  return id;
}

}  // namespace brenvix::authenticator::awssts
