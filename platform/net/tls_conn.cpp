/*
 * Runs a TLS client session on top of a SocketConn. Client sets up the context, takes over the
 * socket, makes it non-blocking and completes the handshake before handing out a connection. After
 * that Read and Write hold mu_ for a single OpenSSL call and release it before waiting in
 * SocketConn::Wait, so a blocked reader does not hold up a writer. Deadlines and Close are passed
 * down to the socket.
 */
#include "platform/net/tls_conn.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include "platform/core/sigpipe.h"

namespace brenvix::net {
namespace {

std::string SSLErrorText() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // Only the oldest queued error is reported; the rest are dropped because a stale entry would
  // mislead a later SSL_get_error on this thread.
  ERR_clear_error();
  return buf;
}

}  // namespace

TLSConn::TLSConn(std::unique_ptr<SocketConn> tcp, std::shared_ptr<SSL_CTX> ctx, SSL* ssl)
    : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_(ssl) {}

// The body runs before the members are destroyed, so the session is freed while its socket is
// still open.
TLSConn::~TLSConn() { SSL_free(ssl_); }

STACK_OF(X509) * TLSConn::PeerChain() const { return SSL_get_peer_cert_chain(ssl_); }

Result<std::unique_ptr<TLSConn>> TLSConn::Client(std::unique_ptr<SocketConn> tcp,
                                                 const TLSClientOptions& opts,
                                                 Duration handshake_timeout) {
  IgnoreSIGPIPE();  // OpenSSL writes to the socket without MSG_NOSIGNAL
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Failf("tls: {}", SSLErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!opts.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Either call makes trusted roots available to SSL_VERIFY_PEER; a failure stops here, before
    // the socket is touched.
    const int ok = opts.ca_file.empty()
                       ? SSL_CTX_set_default_verify_paths(ctx.get())
                       : SSL_CTX_load_verify_locations(ctx.get(), opts.ca_file.c_str(), nullptr);
    if (ok != 1) return Failf("tls: loading roots: {}", SSLErrorText());
  }
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return Failf("tls: {}", SSLErrorText());
  // From here c owns both the session and the socket, so the early returns below release them.
  std::unique_ptr<TLSConn> c(new TLSConn(std::move(tcp), ctx, ssl));
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const int fd = c->tcp_->fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl, fd);
  if (!opts.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, opts.server_name.c_str());
    // SNI only tells the server which name is wanted; this call makes verification compare the
    // certificate with that name.
    if (!opts.insecure_skip_verify) SSL_set1_host(ssl, opts.server_name.c_str());
  }
  const auto deadline = SystemClock().Now() + handshake_timeout;
  for (;;) {
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // The verify reason is looked at first because it says more about a refused certificate than
      // the general error queue.
      const long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) return Failf("tls: {}", X509_verify_cert_error_string(vr));
      return Failf("tls: {}", SSLErrorText());
    }
    if (SystemClock().Now() > deadline) return Failf("tls: handshake timed out");
    // The wait is cut into steps of 200 ms so that the handshake deadline is checked even if the
    // peer stays silent.
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, 200);
  }
  return c;
}

Result<std::size_t> TLSConn::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    int err;
    {
      // SSL_get_error looks at the state left by the preceding SSL_read, so both stay under one
      // lock; err is declared outside to outlive it.
      std::lock_guard lock(mu_);
      const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) return static_cast<std::size_t>(n);
      err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return Fail(ErrEOF());
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Fail(ErrEOF());
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return Failf("tls read: {}", SSLErrorText());
    }
    // The direction follows the session's need, not the caller's: a read may have to send protocol
    // data first, and waiting for input then could stall.
    if (auto st = tcp_->Wait(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN); !st)
      return Fail(st.error());
  }
}

Status TLSConn::Write(std::string_view data) {
  while (!data.empty()) {
    int err;
    {
      std::lock_guard lock(mu_);
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return Failf("tls write: {}", SSLErrorText());
    }
    // After a WANT code OpenSSL expects the same write again, so data is left unchanged until
    // SSL_write succeeds.
    if (auto st = tcp_->Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st) return st;
  }
  return {};
}

}  // namespace brenvix::net
