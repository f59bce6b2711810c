// One HTTP request as the server read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/source_address.h"
#include "platform/http/headers.h"

namespace brenvix::http {

// The failure of a body read beyond the size limit ("http: request body too large").
const Error& ErrBodyTooLarge();

struct Request {
  std::string method;
  std::string target;    // as the client sent it
  std::string path;      // unescaped
  std::string raw_path;  // escaped form, only when it differs from the default escaping
  std::string raw_query;
  Headers headers;
  std::string remote_addr;  // "ip:port" of the peer
  std::string remote_ip;
  // The peer as limits shared between clients count it; none where no
  // socket was read (a request built by hand).
  std::optional<SourceAddress> source;
  bool tls = false;
  int version = 11;  // 10 or 11

  // The body, complete unless the server stopped at its own limit.
  std::string body;
  bool body_truncated = false;
  // Set by the size-limit step: reads past this many bytes fail.
  std::optional<std::int64_t> body_limit;

  // The whole body, or ErrBodyTooLarge when it exceeds the limit.
  Result<std::string_view> ReadBody() const;
  // Puts a body back (after a step has read it), keeping the limit.
  void ReplaceBody(std::string bytes);
  // Back to a new request's state for a connection's next request, keeping
  // the room a common request needs and giving back what a large one took.
  void Reset();
  // The heap room the request holds.
  std::size_t RetainedBytes() const;
  // What Reset keeps: a string's room up to kKeptTextBytes, a body's up to
  // kKeptBodyBytes (a token request's body fits), a header list of up to
  // Headers::kKeptFields.
  static constexpr std::size_t kKeptTextBytes = 2048;
  static constexpr std::size_t kKeptBodyBytes = 8192;
};

}  // namespace brenvix::http
