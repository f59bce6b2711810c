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

void Request::Reset() {
  method.clear();
  target.clear();
  path.clear();
  raw_path.clear();
  raw_query.clear();
  headers.Clear();
  remote_addr.clear();
  remote_ip.clear();
  tls = false;
  version = 11;
  body.clear();
  body_truncated = false;
  body_limit.reset();
}

}  // namespace brenvix::http
