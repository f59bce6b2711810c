#include "platform/http/request.h"

namespace brenvix::http {

const Error& ErrBodyTooLarge() {
  static const Error kErr("http: request body too large");
  return kErr;
}

Result<std::string_view> Request::ReadBody() const {
  if (body_truncated) return Fail(ErrBodyTooLarge());
  if (body_limit && static_cast<std::int64_t>(body.size()) > *body_limit) {
    return Fail(ErrBodyTooLarge());
  }
  return std::string_view(body);
}

void Request::ReplaceBody(std::string bytes) {
  body = std::move(bytes);
  body_truncated = false;
}

}  // namespace brenvix::http
