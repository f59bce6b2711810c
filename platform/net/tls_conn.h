// A TLS client connection over a connected socket, safe for one reader and
// one writer at a time on different threads (the relay clients read and
// send concurrently).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/net/socket_conn.h"

namespace brenvix::net {

struct TLSClientOptions {
  std::string server_name;  // SNI and, unless insecure, the name checked
  bool insecure_skip_verify = false;
  std::string ca_file;  // empty: the system's roots
};

class TLSConn : public Conn {
 public:
  // Handshakes over `tcp`; fails with "tls: <reason>".
  static Result<std::unique_ptr<TLSConn>> Client(std::unique_ptr<SocketConn> tcp,
                                                 const TLSClientOptions& opts,
                                                 Duration handshake_timeout);
  ~TLSConn() override;

  Result<std::size_t> Read(std::span<char> buf) override;
  Status Write(std::string_view data) override;
  Status SetDeadline(TimePoint t) override { return tcp_->SetDeadline(t); }
  void Close() override { tcp_->Close(); }

  // The peer's chain as sent (leaf first); owned by the connection.
  STACK_OF(X509) * PeerChain() const;

 private:
  TLSConn(std::unique_ptr<SocketConn> tcp, std::shared_ptr<SSL_CTX> ctx, SSL* ssl);
  std::unique_ptr<SocketConn> tcp_;
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_;
  std::mutex mu_;  // every call into ssl_
};

}  // namespace brenvix::net
