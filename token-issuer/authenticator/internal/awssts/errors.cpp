/*
 * Builds the tree of error values that the validator's failures wrap. Each accessor creates its
 * value on first call and returns the same object from then on. A derived value asks for its base
 * inside its own initializer, so the base exists first, whatever the order of calls.
 */
#include "token-issuer/authenticator/internal/awssts/errors.h"

#include <string>

namespace brenvix::authenticator::awssts {

// Calls can be stacked: Failure(ErrMalformedSignedRequest(), "missing Host header") reads "aws sts
// bad request: malformed signed request: missing Host header". The 2 in the reserve is for ": ".
Error Failure(const Error& base, std::string_view detail) {
  std::string text;
  text.reserve(base.Message().size() + 2 + detail.size());
  text.append(base.Message()).append(": ").append(detail);
  return Error::Make(std::move(text), {base});
}

const Error& ErrBadRequest() {
  static const Error e("aws sts bad request");
  return e;
}
const Error& ErrInternal() {
  static const Error e("aws sts internal error");
  return e;
}
const Error& ErrInternalRetryable() {
  static const Error e("aws sts internal retryable error");
  return e;
}

// `base` is the accessor's name, not a call; the macro adds the parentheses, so the base is looked
// up when the derived value is first built.
#define BRX_STS_ERROR(name, base, detail)           \
  const Error& name() {                             \
    static const Error e = Failure(base(), detail); \
    return e;                                       \
  }

BRX_STS_ERROR(ErrMalformedSignedRequest, ErrBadRequest, "malformed signed request")
BRX_STS_ERROR(ErrSignedOutsideWindow, ErrBadRequest, "signed outside the allowed time window")
BRX_STS_ERROR(ErrNotSTSEndpoint, ErrBadRequest, "not an sts endpoint")
BRX_STS_ERROR(ErrSTSRejected, ErrBadRequest, "sts rejected the request")
BRX_STS_ERROR(ErrUnsupportedCallerIdentity, ErrBadRequest, "unsupported caller identity")
BRX_STS_ERROR(ErrBadSignedRequestStructure, ErrBadRequest, "bad signed request structure")
BRX_STS_ERROR(ErrSTSUnavailable, ErrInternal, "sts unavailable")
BRX_STS_ERROR(ErrInvalidCallerIdentityResponse, ErrInternal,
              "sts returned an invalid caller identity response")
BRX_STS_ERROR(ErrSTSThrottled, ErrInternalRetryable, "sts unavailable, try again later")

#undef BRX_STS_ERROR

}  // namespace brenvix::authenticator::awssts
