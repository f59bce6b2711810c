#include "platform/http/request.h"

namespace brenvix::http {
namespace {

void ClearKeeping(std::string& s, std::size_t kept) {
  if (s.capacity() > kept) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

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
  for (std::string* s :
       {&method, &target, &path, &raw_path, &raw_query, &remote_addr, &remote_ip}) {
    ClearKeeping(*s, kKeptTextBytes);
  }
  headers.Clear();
  tls = false;
  version = 11;
  ClearKeeping(body, kKeptBodyBytes);
  body_truncated = false;
  body_limit.reset();
}

std::size_t Request::RetainedBytes() const {
  std::size_t n = headers.RetainedBytes() + TextRoom(body);
  for (const std::string* s :
       {&method, &target, &path, &raw_path, &raw_query, &remote_addr, &remote_ip}) {
    n += TextRoom(*s);
  }
  return n;
}

}  // namespace brenvix::http
