// A connection a handler has taken over (protocol upgrade), driven by
// callbacks on the connection's own I/O thread: no thread waits for it.
// Every callback runs on that thread; Close, Post and Offload may be called
// from any thread. The server closes what is still open when it stops, and
// then drops the callbacks that are still pending without running them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/net/conn.h"

namespace brenvix::http {

class AsyncConn {
 public:
  // Bytes read, or a failure (net::ErrEOF at the end of the stream).
  using ReadHandler = std::function<void(Result<std::size_t>)>;
  using WriteHandler = std::function<void(Status)>;

  virtual ~AsyncConn() = default;

  // Bytes the server read past the request that asked for the upgrade;
  // taken once.
  virtual std::string TakeBuffered() = 0;
  // One read at a time; `buf` stays valid until `done` runs.
  virtual void AsyncRead(std::span<char> buf, ReadHandler done) = 0;
  // One write at a time, all of `data`, which stays valid until `done`.
  virtual void AsyncWrite(std::string_view data, WriteHandler done) = 0;

  // The connection is closed once `d` has passed (zero: never), whatever
  // it is doing; for handshakes.
  virtual void SetDeadline(Duration d) = 0;
  // A write still running `d` after it started closes the connection
  // (zero: no limit).
  virtual void SetWriteTimeout(Duration d) = 0;

  // Runs `f` on the connection's I/O thread.
  virtual void Post(std::function<void()> f) = 0;
  // Runs `f` on the connection's I/O thread after `d`, unless stopped.
  virtual std::shared_ptr<Timer> After(Duration d, std::function<void()> f) = 0;
  // Runs `f` where blocking is allowed (the server's worker pool).
  virtual void Offload(std::function<void()> f) = 0;

  // Ends the connection; pending operations fail.
  virtual void Close() = 0;
};

// Called on the connection's I/O thread once the answer (if any) is sent.
using AsyncUpgradeFunc = std::function<void(std::shared_ptr<AsyncConn>)>;

}  // namespace brenvix::http
