/*
 * Gives access to a request's body under its limits and resets the request for reuse. Reset and
 * RetainedBytes walk the same strings through ForEachText, so a string added there is both cleared
 * and counted.
 */
#include "platform/http/request.h"

namespace brenvix::http {
namespace {

void ClearKeeping(std::string& s, std::size_t kept) {
  // Judged by capacity, not length: a short text in a large buffer still gives that buffer back.
  if (s.capacity() > kept) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// Calls `f` with each of the request's strings but its body.
template <class R, class F>
void ForEachText(R& r, F&& f) {
  for (auto* s :
       {&r.method, &r.target, &r.path, &r.raw_path, &r.raw_query, &r.remote_addr, &r.remote_ip}) {
    f(*s);
  }
}

}  // namespace

const Error& ErrBodyTooLarge() {
  static const Error kErr("http: request body too large");
  return kErr;
}

Result<std::string_view> Request::ReadBody() const {
  // Checked apart from the size, since a truncated body may itself be shorter than `body_limit`.
  if (body_truncated) return Fail(ErrBodyTooLarge());
  if (body_limit && static_cast<std::int64_t>(body.size()) > *body_limit) {
    return Fail(ErrBodyTooLarge());
  }
  return std::string_view(body);
}

void Request::ReplaceBody(std::string bytes) {
  body = std::move(bytes);
  // The new bytes are taken as complete, but `body_limit` still applies to them.
  body_truncated = false;
}

void Request::Reset() {
  ForEachText(*this, [](std::string& s) { ClearKeeping(s, kKeptTextBytes); });
  headers.Clear();
  source.reset();
  tls = false;
  version = 11;
  ClearKeeping(body, kKeptBodyBytes);
  body_truncated = false;
  body_limit.reset();
}

std::size_t Request::RetainedBytes() const {
  std::size_t n = headers.RetainedBytes() + TextRoom(body);
  ForEachText(*this, [&n](const std::string& s) { n += TextRoom(s); });
  return n;
}

}  // namespace brenvix::http
