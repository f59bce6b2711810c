// Conn over a connected stream socket, and the plain TCP helpers the relay
// and its clients share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/conn.h"

namespace brenvix::net {

class SocketConn : public Conn {
 public:
  // Takes ownership of `fd`.
  explicit SocketConn(int fd);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override;
  Status Write(std::string_view data) override;
  Status SetDeadline(TimePoint t) override;
  void Close() override;

  int fd() const { return fd_; }
  // Waits until `events` are ready on the socket or the deadline passes
  // (for layers above the socket, such as TLS).
  Status Wait(short events);

 private:

  int fd_;
  std::mutex mu_;  // guards deadline_
  TimePoint deadline_{};
  bool has_deadline_ = false;
};

// "host:port" -> connected socket; host may be a name, IPv4 or [IPv6].
Result<std::unique_ptr<SocketConn>> DialTCP(const std::string& host, std::uint16_t port,
                                            Duration timeout);

// Splits "host:port" / "[v6]:port" ("missing port in address" etc.).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// A listening TCP socket on 127.0.0.1 or any interface.
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, std::uint16_t port);
  ~Listener();
  std::uint16_t Port() const { return port_; }
  // Blocks for the next connection; fails once Close was called.
  Result<std::unique_ptr<SocketConn>> Accept();
  void Close();

 private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

}  // namespace brenvix::net
