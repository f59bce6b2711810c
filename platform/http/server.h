// The HTTP/1.1 server: one io_context per thread, each with its own
// acceptor on the shared port (SO_REUSEPORT), TLS through a given SSL_CTX,
// request limits and deadlines, graceful shutdown. Handlers see Exchanges;
// nothing of Boost leaks through this header.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/connection_state.h"
#include "platform/http/exchange.h"

namespace brenvix::http {

// What Serve returns after Shutdown: "http: Server closed".
const Error& ErrServerClosed();

struct ServerOptions {
  // "" listens on every interface; otherwise an IP address.
  std::string host;
  // 0 picks a free port (see Port()).
  std::uint16_t port = 0;
  // Serves HTTPS when set.
  std::shared_ptr<SSL_CTX> tls;
  std::size_t header_limit = 1 << 20;
  // Bodies beyond this are not read; the request is marked truncated and
  // the connection closed after the answer.
  std::uint64_t body_limit = 1 << 20;
  // Zero means no limit. Idle keep-alive connections wait under read_timeout.
  Duration read_timeout{};
  Duration read_header_timeout{};
  Duration write_timeout{};
  // The wait for the first byte of each request, the first one included
  // (zero: read_timeout).
  Duration first_byte_timeout{};
  // The TLS handshake, counted from the accept (zero: read_timeout).
  Duration handshake_timeout{};
  // Connections accepted while this many are open are closed at once
  // (0: no cap); those already open are served on.
  std::size_t max_connections = 0;
  // TLS handshakes accepted while this many are unfinished are closed at
  // once (0: no cap of their own), so that what stalled ones hold stays
  // within a bound whatever the connection cap.
  std::size_t max_handshakes = 0;
  // At a cap, the accepting thread closes one of its connections that the
  // policy names and takes the new one; a new one is refused only when none
  // may go. At the handshake cap only a handshake makes room, whatever the
  // policy but kNever: the oldest of the source holding the most
  // (HandshakeSources).
  MakeRoom at_cap = MakeRoom::kNever;
  // 0: one I/O thread per core the process may run on.
  std::size_t io_threads = 0;
  // 0: a pool sized for blocking handlers.
  std::size_t workers = 0;
};

class Server {
 public:
  Server(ServerOptions options, ServeFunc serve);
  // Stops serving at once and waits for running handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listeners; fails with "listen tcp <addr>: <cause>".
  Status Listen();
  // The port listened on (after Listen).
  std::uint16_t Port() const;
  // Serves until Shutdown; returns ErrServerClosed then.
  Status Serve();
  // Stops listening, closes idle connections, and waits for active requests
  // to finish until `ctx` ends (then fails with the context's error).
  Status Shutdown(const Context& ctx);
  // Ends Serve at once, whatever is still running.
  void Stop();

  struct Impl;  // implementation detail

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvix::http
