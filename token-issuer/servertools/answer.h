// Writing the issue-token API's answer values through the router.
#pragma once

#include "platform/http/exchange.h"
#include "token-issuer/api/models/answer.h"
#include "token-issuer/api/models/error_code.h"

namespace brenvix::servertools {

// Sets the answer's headers, status and body (headers earlier steps set,
// such as "request-id", stay).
void WriteAnswer(http::Exchange& ex, const tokenissuer::api::models::Answer& answer);
// The same, moving the header values and the body instead of copying them.
void WriteAnswer(http::Exchange& ex, tokenissuer::api::models::Answer&& answer);

// The code's router answer ("application/json; charset=utf-8"), then the
// chain stops: the handler for no route (1001) and time-out (1005).
http::HandlerFunc ErrCodeHandler(tokenissuer::api::models::ErrCode code);

}  // namespace brenvix::servertools
