// A byte-stream connection with deadlines, as carriers hand them to the
// services they feed (overlay TCP streams, accepted sockets).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace brenvix::net {

// What Read returns at the end of the stream: "EOF".
const Error& ErrEOF();
// What Read and Write return once the deadline has passed: "i/o timeout".
const Error& ErrDeadlineExceeded();

class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks until some bytes arrive; ErrEOF at the end of the stream.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data` or fails.
  virtual Status Write(std::string_view data) = 0;
  // Reads and writes after `t` fail with ErrDeadlineExceeded.
  virtual Status SetDeadline(TimePoint t) = 0;
  virtual void Close() = 0;
};

}  // namespace brenvix::net
