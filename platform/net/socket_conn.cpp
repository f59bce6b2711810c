/*
 * Opens, accepts and drives TCP sockets, and turns system failures into Error values. DialTCP and
 * Listener::Accept wrap a fresh descriptor in a SocketConn, which owns it until destruction. Read
 * and Write first pass through Wait, which polls under the current deadline, then make one
 * non-blocking call and go back to Wait if the socket was not ready after all. The deadline may be
 * moved from another thread while a call waits, so mu_ guards it.
 */
#include "platform/net/socket_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/no_destructor.h"

namespace brenvix::net {

// End of stream is reported as this error and not as a count of zero; TLSConn::Read returns the
// same one.
const Error& ErrEOF() {
  static const NoDestructor<Error> err(Error("EOF"));
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const NoDestructor<Error> err(Error("i/o timeout"));
  return *err;
}

namespace {
// Call this straight after the failing system call: it reads errno, which a later call may
// overwrite.
Error Errno(std::string_view op) { return Error::New("{}: {}", op, std::strerror(errno)); }
}  // namespace

SocketConn::SocketConn(int fd) : fd_(fd) {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SocketConn::~SocketConn() {
  if (fd_ >= 0) ::close(fd_);
}

// A time at or before now makes the next Wait fail. A Wait already polling under an earlier
// deadline sees the new one when it next wakes, within about a second.
Status SocketConn::SetDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
  has_deadline_ = true;
  return {};
}

// Succeeds on whatever event poll reports, including an error or hang-up nobody asked for, so the
// caller's next recv or send brings out the real state. The deadline is tested before polling:
// once it has passed, the call fails even if data is ready.
Status SocketConn::Wait(short events) {
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (has_deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - SystemClock().Now());
        if (left.count() <= 0) return Fail(ErrDeadlineExceeded());
        // Re-check now and then: the deadline may move while we wait.
        timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000));
      }
    }
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail(Errno("poll"));
  }
}

Result<std::size_t> SocketConn::Read(std::span<char> buf) {
  // A recv of zero length would return 0, which below means end of stream.
  if (buf.empty()) return 0;
  for (;;) {
    if (auto st = Wait(POLLIN); !st) return Fail(st.error());
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail(ErrEOF());
    // Readiness is a hint: another reader may have taken the bytes since poll returned, so these
    // cases wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Fail(Errno("read"));
  }
}

Status SocketConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (auto st = Wait(POLLOUT); !st) return st;
    // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE; without it SIGPIPE could
    // end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // send may take part of the data: if 4 of 10 bytes went out, the next round sends the last
      // 6. After an error the caller is not told how much was already sent.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return Fail(Errno("write"));
  }
  return {};
}

void SocketConn::Close() {
  // Wakes blocked readers; the descriptor itself closes with the object, so
  // no other thread can see it reused.
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return Failf("address {}: missing ']' in address", addr);
    if (close + 1 >= addr.size() || addr[close + 1] != ':')
      return Failf("address {}: missing port in address", addr);
    // For "[::1]:443" close is 4, so the host is the 3 characters from index 1, "::1", and the
    // port starts at index 6. The port text is not checked and may be empty.
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", addr);
  // A bare "::1" ends here, since its first and last colons differ and the port could not be told
  // from the address.
  if (addr.find(':') != colon) return Failf("address {}: too many colons in address", addr);
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

// Tries the resolved addresses in order until one connects, else returns the last failure. The
// timeout starts anew for each address and does not cover the name lookup.
Result<std::unique_ptr<SocketConn>> DialTCP(const std::string& host, std::uint16_t port,
                                            Duration timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Failf("dial tcp {}:{}: lookup: {}", host, port, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Error last("dial tcp: no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            ai->ai_protocol);
    if (fd < 0) {
      last = Errno("socket");
      continue;
    }
    // Owning the descriptor from here on means each continue below closes it before the next
    // address is tried.
    auto conn = std::make_unique<SocketConn>(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error::New("dial tcp {}:{}: {}", host, port, std::strerror(errno));
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    // A timeout that comes to zero milliseconds or less waits without limit.
    const int n = ::poll(&p, 1, ms > 0 ? ms : -1);
    if (n <= 0) {
      last = Error::New("dial tcp {}:{}: i/o timeout", host, port);
      continue;
    }
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = Error::New("dial tcp {}:{}: {}", host, port, std::strerror(err));
      continue;
    }
    // Blocking from here on; Conn waits with poll itself.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return conn;
  }
  return Fail(last);
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    return Failf("listen tcp {}:{}: not an IPv4 address", host, port);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    // The message is built before close, which may change errno.
    Error e = Error::New("listen tcp {}:{}: {}", host, port, std::strerror(errno));
    ::close(fd);
    return Fail(e);
  }
  // For port 0 the kernel picks a free port at bind, so the number kept for Port() is read back
  // from the socket.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<Listener>(new Listener(fd, ntohs(sa.sin_port)));
}

Listener::~Listener() {
  Close();
  ::close(fd_);
}

Result<std::unique_ptr<SocketConn>> Listener::Accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<SocketConn>(fd);
    // ECONNABORTED concerns one client that left early, not the listener, so the loop goes on to
    // the next connection.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(Errno("accept"));
  }
}

void Listener::Close() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace brenvix::net
