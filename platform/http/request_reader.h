// Reads requests off a connection's bytes, doing no I/O itself: the server
// feeds it what arrives and acts on each step. Whatever the bytes, it ends
// in a request or a refusal (400, 431, 505), never an exception of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/chunked.h"
#include "platform/http/request.h"
#include "platform/http/request_head.h"

namespace brenvix::http {

class RequestReader {
 public:
  RequestReader(std::size_t header_limit, std::uint64_t body_limit)
      : header_limit_(header_limit), body_limit_(body_limit) {}

  enum class Step {
    kNeedMore,      // feed it more bytes
    kSendContinue,  // answer "100 Continue", then feed it more
    kReady,         // TakeRequest
    kRefuse,        // answer refusal() and close
  };

  // Starts the next request of the connection.
  void Reset();
  // `in`: every byte buffered and not yet used; `used` is set to how many
  // of them were used (those bytes must not be given again).
  Step Feed(std::string_view in, std::size_t& used);
  // True once the head is in (the body's time limit applies from then).
  bool HeadDone() const { return state_ != State::kHead; }
  int refusal() const { return refusal_; }
  // The request once ready: keep-alive unless it asked otherwise or its
  // body passed the limit (then unread and marked truncated).
  std::shared_ptr<Request> TakeRequest() { return std::move(req_); }
  // Hands a finished request back: when nothing else holds it any more, the
  // next request reuses its room (as much of it as a small request needs).
  void Recycle(std::shared_ptr<Request> req);
  bool keep_alive() const { return keep_alive_; }
  // Bytes of a body of known length still to come (0 otherwise).
  std::uint64_t BodyLeft() const { return state_ == State::kLength ? left_ : 0; }
  // The heap room the reader keeps between requests.
  std::size_t RetainedBytes() const;

 private:
  enum class State { kHead, kLength, kChunked, kDone };
  Step Refuse(int status);
  Step StartBody(std::string_view rest);

  const std::size_t header_limit_;
  const std::uint64_t body_limit_;
  State state_ = State::kHead;
  HeadScan scan_;
  RequestHead head_;  // reused: its field list keeps a small request's room
  std::shared_ptr<Request> req_;
  std::shared_ptr<Request> spare_;  // a finished request, for reuse
  std::uint64_t left_ = 0;          // body bytes still to come (Content-Length)
  std::optional<ChunkedDecoder> chunked_;
  bool keep_alive_ = true;
  int refusal_ = 0;
};

}  // namespace brenvix::http
