/*
 * Speaks HTTP/1.1 over a blocking loopback socket, with or without TLS. Connect makes the only
 * usable Client; Do builds a request, sends it and hands over to Read, which collects bytes
 * through ReadSome until a whole answer is there. Bytes past that answer stay in pending_ for the
 * next Read, so one connection can carry several exchanges. A null ssl_ marks a plain connection,
 * and each transfer picks its call by it.
 */
#include "token-issuer/servertools/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace brenvix::servertools::testing {

// Binds to port 0 so that the kernel picks a port, reads the choice back with getsockname and
// closes the socket, leaving the port for the caller to bind.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Result<std::unique_ptr<Client>> Client::Connect(std::uint16_t port, ClientOptions options) {
  std::unique_ptr<Client> c(new Client());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // From here on an early return destroys `c`, whose destructor closes the socket and frees
  // whatever TLS objects exist by then.
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Failf("connect: {}", std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!options.tls) return c;
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  // OpenSSL 3 refuses TLS 1.0 and 1.1 at its default security level, so tests of old versions need
  // level 0.
  if (options.min_version != 0 && options.min_version < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(c->ctx_, 0);
    SSL_CTX_set_cipher_list(c->ctx_, "DEFAULT:@SECLEVEL=0");
  }
  if (options.min_version) SSL_CTX_set_min_proto_version(c->ctx_, options.min_version);
  if (options.max_version) SSL_CTX_set_max_proto_version(c->ctx_, options.max_version);
  // The handshake accepts any certificate, self-signed ones included; a test can look at the name
  // through PeerCommonName.
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  SSL_set_tlsext_host_name(c->ssl_, "localhost");
  if (SSL_connect(c->ssl_) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return Failf("tls handshake: {}", buf);
  }
  return c;
}

Client::~Client() { Close(); }

// Can be called repeatedly, as the fields are cleared afterwards. SSL_set_fd leaves the socket
// with the caller, so SSL_free does not close it and it needs its own close.
void Client::Close() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
}

void Client::Reset() {
  if (fd_ >= 0) {
    // Lingering switched on with a time of zero makes close() send a reset and drop unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  Close();
}

Status Client::Send(std::string_view raw) {
  while (!raw.empty()) {
    // Either call may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
    // test program.
    long n = ssl_ ? SSL_write(ssl_, raw.data(), static_cast<int>(raw.size()))
                  : ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) return Failf("send failed");
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> Client::ReadSome(char* buf, std::size_t n, std::chrono::milliseconds timeout) {
  // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling for them
  // could time out with data at hand.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r == 0) return Failf("timeout");
  }
  long got = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
  if (got < 0) return Failf("read failed");
  ERR_clear_error();
  return static_cast<std::size_t>(got < 0 ? 0 : got);
}

Result<Response> Client::Read(std::chrono::milliseconds timeout, bool head) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    // Never below 1 ms: poll() takes a negative time-out as no limit, so a deadline passed 5 ms
    // ago must not yield -5.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  char buf[16384];
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    auto n = ReadSome(buf, sizeof buf, left());
    if (!n) return Fail(n.error());
    if (*n == 0) return Failf("connection closed");
    pending_.append(buf, *n);
  }
  Response r;
  // A view into pending_: status and headers must be copied out before the erase below.
  std::string_view head_text(pending_.data(), head_end);
  std::size_t line_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters, with the code at offset 9.
  if (status_line.size() < 12) return Failf("bad status line");
  r.status = std::stoi(std::string(status_line.substr(9, 3)));
  std::size_t pos = line_end == std::string_view::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    std::size_t e = head_text.find("\r\n", pos);
    // The last header line has no line end here, as head_end stops before it.
    if (e == std::string_view::npos) e = head_text.size();
    std::string_view line = head_text.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.Add(std::string(line.substr(0, colon)), std::string(v));
    }
    pos = e + 2;
  }
  pending_.erase(0, head_end + 4);
  std::size_t length = 0;
  // The body's length comes from Content-Length alone; without it the body is empty. An answer to
  // HEAD may name a length but sends no body, so waiting for one would time out.
  if (std::string_view cl = r.headers.Get("Content-Length"); !cl.empty() && !head) {
    length = std::stoul(std::string(cl));
  }
  while (pending_.size() < length) {
    auto n = ReadSome(buf, sizeof buf, left());
    if (!n) return Fail(n.error());
    if (*n == 0) return Failf("connection closed in body");
    pending_.append(buf, *n);
  }
  r.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return r;
}

Result<Response> Client::Do(std::string_view method, std::string_view target,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  // POST and PUT carry a length even for an empty body: "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  if (Status st = Send(req); !st) return Fail(st.error());
  return Read(std::chrono::milliseconds(5000), method == "HEAD");
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = ReadSome(buf, sizeof buf,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()) +
                          std::chrono::milliseconds(1));
    // An error other than a time-out, such as a reset, counts as closed. Data that arrives is
    // thrown away and the wait goes on.
    if (!n) return n.error().Message() != "timeout";
    if (*n == 0) return true;
  }
  return false;
}

std::string Client::PeerCommonName() const {
  if (!ssl_) return {};
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) return {};
  // Zeroed, so a certificate without a common name gives an empty string.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
  X509_free(peer);
  return buf;
}

int Client::Version() const { return ssl_ ? SSL_version(ssl_) : 0; }

}  // namespace brenvix::servertools::testing
