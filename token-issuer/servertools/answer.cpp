/*
 * Copies a finished answer into an exchange's response writer: headers first, then the status,
 * then the body or, when that is empty, the header block alone. ErrCodeHandler wraps this in a
 * route handler that also aborts the chain.
 */
#include "token-issuer/servertools/answer.h"

namespace brenvix::servertools {

void WriteAnswer(http::Exchange& ex, const tokenissuer::api::models::Answer& answer) {
  http::ResponseWriter& w = ex.writer();
  for (const auto& [name, value] : answer.headers) w.Header().Set(name, value);
  w.WriteHeader(answer.status);
  if (!answer.body.empty()) {
    w.Write(answer.body);
  } else {
    w.WriteHeaderNow();
  }
}

void WriteAnswer(http::Exchange& ex, tokenissuer::api::models::Answer&& answer) {
  http::ResponseWriter& w = ex.writer();
  for (auto& [name, value] : answer.headers) w.Header().Set(name, std::move(value));
  w.WriteHeader(answer.status);
  if (!answer.body.empty()) {
    w.WriteOwned(std::move(answer.body));
  } else {
    w.WriteHeaderNow();
  }
}

http::HandlerFunc ErrCodeHandler(tokenissuer::api::models::ErrCode code) {
  // Built once and shared by each call of the handler. It is const, so the copying overload is
  // chosen; moving from it would empty the answer for the next request.
  auto answer = std::make_shared<const tokenissuer::api::models::Answer>(code.RouterMiddleware());
  return [answer](http::Exchange& ex) {
    WriteAnswer(ex, *answer);
    ex.Abort();
  };
}

}  // namespace brenvix::servertools
