// The error values of the STS request validator and client. Each failure is
// an error whose chain holds one of these, so that callers can classify it
// with Error::Is. The values are created once and never change.
#pragma once

#include <string_view>

#include "platform/core/error.h"

namespace brenvix::authenticator::awssts {

// The three roots.
const Error& ErrBadRequest();         // "aws sts bad request"
const Error& ErrInternal();           // "aws sts internal error"
const Error& ErrInternalRetryable();  // "aws sts internal retryable error"

// Below ErrBadRequest.
const Error& ErrMalformedSignedRequest();     // "...: malformed signed request"
const Error& ErrSignedOutsideWindow();        // "...: signed outside the allowed time window"
const Error& ErrNotSTSEndpoint();             // "...: not an sts endpoint"
const Error& ErrSTSRejected();                // "...: sts rejected the request"
const Error& ErrUnsupportedCallerIdentity();  // "...: unsupported caller identity"
const Error& ErrBadSignedRequestStructure();  // "...: bad signed request structure"
// Below ErrInternal.
const Error& ErrSTSUnavailable();  // "...: sts unavailable"
const Error&
ErrInvalidCallerIdentityResponse();  // "...: sts returned an invalid caller identity response"
// Below ErrInternalRetryable.
const Error& ErrSTSThrottled();  // "...: sts unavailable, try again later"

// "<base text>: <detail>", wrapping `base`.
Error Failure(const Error& base, std::string_view detail);

}  // namespace brenvix::authenticator::awssts
