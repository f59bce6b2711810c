// The server's listening port: held alone against every other socket, a
// second server's and another process's SO_REUSEPORT group included,
// while this server's own acceptors share it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/http/server.h"

namespace brenvix::http {
namespace {

// A loopback socket bound to a free port, with the given options, that
// listens unless told not to.
class Holder {
 public:
  Holder(bool reuse_port, bool reuse_addr, bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (reuse_addr) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (listen) bound_ = bound_ && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Holder() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

std::unique_ptr<Server> NewServer(std::uint16_t port, std::size_t io_threads) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.io_threads = io_threads;
  o.workers = 1;
  return std::make_unique<Server>(o, [](Exchange& ex) { ex.Data(200, "text/plain", "first"); });
}

// One GET / on a new connection to `local` (an IPv4 or IPv6 loopback
// address); the whole answer, until the server closes, or "" when that
// family is not there.
std::string GetWhole(const char* local, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, local, &a4->sin_addr)) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    len = sizeof *a4;
  } else {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_pton(AF_INET6, local, &a6->sin6_addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    const std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::string Get(std::uint16_t port) { return GetWhole("127.0.0.1", port); }

// The body of a GET / on a new connection from `local`.
std::string GetFrom(const char* local, std::uint16_t port) {
  const std::string answer = GetWhole(local, port);
  const std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

std::string Refusal(std::uint16_t port) {
  return "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
}

TEST(ServerListen, APortAnotherSocketHoldsIsRefusedWhateverItsOptions) {
  struct Case {
    const char* name;
    bool reuse_port, reuse_addr, listen;
  };
  const Case cases[] = {
      {"plain listener", false, false, true},
      {"SO_REUSEADDR listener", false, true, true},
      {"SO_REUSEPORT listener", true, false, true},
      {"SO_REUSEPORT and SO_REUSEADDR listener", true, true, true},
      {"bound SO_REUSEPORT socket, not listening", true, false, false},
  };
  for (const Case& c : cases) {
    for (std::size_t threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      Holder holder(c.reuse_port, c.reuse_addr, c.listen);
      ASSERT_TRUE(holder.bound());
      auto server = NewServer(holder.port(), threads);
      Status st = server->Listen();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), Refusal(holder.port()));
    }
  }
}

// A second instance of this server on the port of a running one is refused,
// whichever of the two has more threads, and the first keeps every
// connection.
TEST(ServerListen, ASecondServerOnThePortIsRefusedAndTheFirstServesOn) {
  auto first = NewServer(0, 4);
  ASSERT_TRUE(first->Listen());
  const std::uint16_t port = first->Port();
  std::thread serving([&] { (void)first->Serve(); });
  for (std::size_t threads : {1, 4}) {
    auto second = NewServer(port, threads);
    Status st = second->Listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), Refusal(port));
  }
  for (int i = 0; i < 16; ++i) {
    const std::string answer = Get(port);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("first")) << answer;
  }
  first->Stop();
  serving.join();
  first.reset();
  // Once it is gone the port is free again, connections it closed lingering
  // in TIME_WAIT notwithstanding.
  auto again = NewServer(port, 4);
  EXPECT_TRUE(again->Listen());
}

// The dual-stack listener (no host) names an IPv4 client by its IPv4
// address, as an IPv4 listener would, and an IPv6 client by its own.
TEST(ServerListen, TheDualStackListenerNamesIPv4ClientsInIPv4) {
  ServerOptions o;
  o.io_threads = 1;
  o.workers = 1;
  Server server(o, [](Exchange& ex) {
    ex.Data(200, "text/plain", ex.request().remote_ip + " " + ex.request().remote_addr);
  });
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  const std::string v4 = GetFrom("127.0.0.1", server.Port());
  EXPECT_TRUE(v4.starts_with("127.0.0.1 127.0.0.1:")) << v4;
  const std::string v6 = GetFrom("::1", server.Port());
  if (!v6.empty()) {
    EXPECT_TRUE(v6.starts_with("::1 [::1]:")) << v6;
  }
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace brenvix::http
