// One TCP connection of the tunnel's stack, as a blocking net::Conn for the
// thread that serves or dialled it. The stack thread moves bytes between the
// connection's buffers and lwIP; the reader gives receive window back as it
// reads, and a writer waits while its bytes are not yet taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/conn.h"
#include "platform/overlay/netstack.h"

struct tcp_pcb;

namespace brenvix::overlay {

// Bytes a writer may leave for the stack before it waits.
inline constexpr std::size_t kMaxStreamBuffer = 64 << 10;
// How long a closed stream may take to hand its last bytes to the peer.
inline constexpr Duration kLingerTime = std::chrono::seconds(30);

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using Done = std::function<void(Stream*)>;
  // Takes over `pcb` (stack thread); `done` runs on the stack thread once
  // the stack no longer holds the connection.
  static std::shared_ptr<Stream> Attach(std::shared_ptr<NetStack> stack, tcp_pcb* pcb, Done done);

  // The blocking side, for the serving or dialling thread.
  std::unique_ptr<net::Conn> MakeConn();

  // Stack thread: a dial completed.
  void Connected();
  // Stack thread: ends the connection at once (the peer sees a reset).
  void Abort(std::string why);
  // Any thread: waits for the dial's outcome.
  Status WaitConnected(TimePoint deadline);

  tcp_pcb* pcb() const { return pcb_; }

 private:
  friend class StreamConn;
  void Hook();    // stack thread: this stream's callbacks on the pcb
  void Unhook();  // stack thread
  explicit Stream(std::shared_ptr<NetStack> stack) : stack_(std::move(stack)) {}
  void Flush();          // stack thread
  void Detach();         // stack thread: the stack lets go of the pcb
  void SetError(std::string why);
  friend struct StreamCallbacks;

  std::shared_ptr<NetStack> stack_;
  tcp_pcb* pcb_ = nullptr;  // stack thread only
  Done done_;
  TimePoint linger_until_ = TimePoint::max();
  std::shared_ptr<Stream> self_;  // held while the stack holds the pcb

  std::mutex mu_;
  std::condition_variable cv_;
  std::string rx_;
  bool rx_eof_ = false;
  std::string tx_;
  bool connected_ = false;
  bool closing_ = false;  // closed by its user
  std::optional<std::string> error_;
  TimePoint deadline_ = TimePoint::max();
};

}  // namespace brenvix::overlay
