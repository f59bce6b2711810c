// The server's threads, listeners and life: the I/O threads with their
// acceptors, the spread of connections over them, the cap on open
// connections, graceful shutdown. A connection's own work is
// server_connection.h. This file and the headers only it includes are the
// only ones of the server that include Boost.Asio and Beast.
#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/core/blocking.h"
#include "platform/core/cores.h"
#include "platform/http/server_connection.h"
#include "platform/http/server_impl.h"

namespace brenvix::http {
namespace {

using detail::Connection;
using detail::HandshakeCount;
using detail::IoThread;
using detail::kTuple;
using detail::ServedConn;
using detail::SteadyClock;
using detail::tcp;
using detail::asio::awaitable;
namespace asio = detail::asio;

std::string Lowered(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A socket's descriptor on its way to another I/O thread: closed unless
// taken there.
class PassedFd {
 public:
  explicit PassedFd(int fd) : fd_(fd) {}
  PassedFd(PassedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PassedFd& operator=(PassedFd&&) = delete;
  ~PassedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Runs an I/O thread's loop until it stops. A handler that throws ends its
// own work only: the loop goes on (Asio allows run() to be called again).
void RunLoop(asio::io_context& ioc) {
  IoThreadMark io_thread;  // nothing here may wait (platform/core/blocking.h)
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: I/O handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: I/O handler failed\n");
    }
  }
}

void LogCoroutineEnd(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "http: connection task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "http: connection task failed\n");
  }
}

}  // namespace

void Server::Impl::Sweep(IoThread& io) {
  io.sweeper.expires_after(std::chrono::milliseconds(250));
  io.sweeper.async_wait([self = this, &io](const boost::system::error_code& ec) {
    if (ec || io.sweeping_stopped) return;
    auto now = SteadyClock::now();
    for (ServedConn* c : io.conns) {
      if (c->state.deadline() <= now) {
        c->state.Closed();
        c->EndHandshake();  // a closed one makes no room again
        c->CloseSocket();
      }
    }
    self->Sweep(io);
  });
}

awaitable<void> Server::Impl::Accept(IoThread& io, tcp::acceptor& acceptor) {
  Impl* self = this;
  tcp::endpoint peer;
  while (acceptor.is_open()) {
    auto [ec, sock] = co_await acceptor.async_accept(peer, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec == asio::error::no_descriptors ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        ShedOne(acceptor);
      }
      // Out of descriptors and the like: wait a little and try again.
      asio::steady_timer t(io.ioc, std::chrono::milliseconds(10));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    if (!RoomForOne(io)) {
      // Refused at once: those already in are served on.
      sock.close(ignored);
      continue;
    }
    // Counted from its accept, not once its thread takes it: a burst handed
    // to other threads would pass the caps otherwise.
    ++open_conns;
    HandshakeCount counted(ssl ? &handshakes : nullptr);
    const SourceAddress source = peer.address().is_v4()
                                     ? SourceAddress::V4(peer.address().to_v4().to_bytes())
                                     : SourceAddress::V6(peer.address().to_v6().to_bytes());
    sock.set_option(tcp::no_delay(true), ignored);
    // The kernel spreads connections over the listeners by a hash of their
    // addresses, unevenly for a few dozen long-lived ones: each goes to the
    // thread that serves the fewest, so that no thread queues requests while
    // another idles.
    IoThread& target = LeastLoaded(io);
    if (&target == &io) {
      Serve(io, std::move(sock), source, std::move(counted));
      continue;
    }
    const tcp::endpoint local = sock.local_endpoint(ignored);
    PassedFd fd(sock.release(ignored));
    asio::post(target.ioc, [self, &target, local, source, fd = std::move(fd),
                            counted = std::move(counted)]() mutable {
      tcp::socket moved(target.ioc);
      boost::system::error_code e;
      if (fd.Get() < 0 || moved.assign(local.protocol(), fd.Get(), e)) {
        --target.load;
        --self->open_conns;
        return;
      }
      fd.Take();
      self->Serve(target, std::move(moved), source, std::move(counted));
    });
  }
}

// Whether a new connection may come in. At a cap, the room is made on this
// thread: at the handshake cap, or at the connection cap of a listener that
// makes room from handshakes, the unfinished handshake HandshakeSources
// names (the oldest of the source holding the most); at the connection cap
// of one that makes room from waiting ones, the one ConnectionState picks.
// False when none may go.
bool Server::Impl::RoomForOne(IoThread& io) {
  const bool handshakes_full =
      ssl && opts.max_handshakes > 0 && handshakes.load() >= opts.max_handshakes;
  const bool conns_full = opts.max_connections > 0 && open_conns.load() >= opts.max_connections;
  if (!handshakes_full && !conns_full) return true;
  if (opts.at_cap == MakeRoom::kNever) return false;
  ServedConn* victim = nullptr;
  if (handshakes_full || opts.at_cap == MakeRoom::kHandshakes) {
    victim = static_cast<ServedConn*>(io.handshakes.Victim());
  } else {
    std::vector<ServedConn*> conns(io.conns.begin(), io.conns.end());
    std::vector<const ConnectionState*> states;
    states.reserve(conns.size());
    for (const ServedConn* c : conns) states.push_back(&c->state);
    if (std::optional<std::size_t> i = ConnectionState::ChooseEviction(states)) victim = conns[*i];
  }
  if (victim == nullptr) return false;
  victim->state.Closed();
  victim->EndHandshake();
  victim->CloseSocket();
  return true;
}

// The thread with the fewest connections, this one when none has fewer;
// counted for the connection it is about to get.
IoThread& Server::Impl::LeastLoaded(IoThread& io) {
  IoThread* best = &io;
  std::size_t least = io.load.load(std::memory_order_relaxed);
  for (auto& t : threads) {
    const std::size_t n = t->load.load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      best = t.get();
    }
  }
  ++best->load;
  return *best;
}

// On `io`'s own thread, with the connection already counted in its load
// and among the open ones; a connection that cannot be made is uncounted
// (once made, its destructor uncounts it).
void Server::Impl::Serve(IoThread& io, tcp::socket sock, const SourceAddress& source,
                         HandshakeCount counted) {
  auto start = [&](auto make) {
    decltype(make()) c;
    try {
      c = make();
    } catch (const std::exception& e) {
      --io.load;
      --open_conns;
      std::fprintf(stderr, "http: connection not served: %s\n", e.what());
      return;
    }
    asio::co_spawn(io.ioc, c->Run(), LogCoroutineEnd);
  };
  if (ssl) {
    start([&] {
      auto c = std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(this, &io,
                                                                            std::move(sock), *ssl);
      c->SetSource(source);
      c->StartHandshake(source, std::move(counted));
      return c;
    });
  } else {
    start([&] {
      auto c = std::make_shared<Connection<tcp::socket>>(this, &io, std::move(sock));
      c->SetSource(source);
      return c;
    });
  }
}

// Out of descriptors, the connection waiting in the backlog would wake the
// acceptor again at once, and its client would wait for nothing: the spare
// descriptor makes room to take it and close it.
void Server::Impl::ShedOne(tcp::acceptor& acceptor) {
  int spare = spare_fd.exchange(-1);
  if (spare >= 0) ::close(spare);
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int none = -1;
  if (spare >= 0 && !spare_fd.compare_exchange_strong(none, spare)) ::close(spare);
}

void Server::Impl::StartAccepting(IoThread& io) {
  for (tcp::acceptor& a : io.acceptors) asio::co_spawn(io.ioc, Accept(io, a), LogCoroutineEnd);
  Sweep(io);
}

const Error& ErrServerClosed() {
  static const Error kErr("http: Server closed");
  return kErr;
}

Server::Server(ServerOptions options, ServeFunc serve) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  impl_->limits = {.read_timeout = impl_->opts.read_timeout,
                   .read_header_timeout = impl_->opts.read_header_timeout,
                   .write_timeout = impl_->opts.write_timeout,
                   .first_byte_timeout = impl_->opts.first_byte_timeout,
                   .handshake_timeout = impl_->opts.handshake_timeout};
  impl_->serve = std::move(serve);
  std::size_t n = impl_->opts.io_threads;
  if (n == 0) n = UsableCores();
  std::size_t workers = impl_->opts.workers;
  if (workers == 0) workers = std::max<std::size_t>(8, 4 * n);
  impl_->pool = std::make_unique<WorkerPool>(workers);
  for (std::size_t i = 0; i < n; ++i) {
    auto t = std::make_unique<IoThread>();
    t->pool = impl_->pool.get();
    impl_->threads.push_back(std::move(t));
  }
  impl_->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (impl_->opts.tls) {
    SSL_CTX_up_ref(impl_->opts.tls.get());
    impl_->ssl.emplace(impl_->opts.tls.get());
  }
}

Server::~Server() {
  Impl& s = *impl_;
  for (auto& t : s.threads) {
    t->guard.reset();
    t->ioc.stop();
  }
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.looping; });
  }
  // No thread runs the contexts now. Taken-over connections are closed and
  // the code holding them has returned before the contexts go; one still
  // held past this point touches nothing of them.
  s.upgrades->HaltAll();
  s.upgrade_threads.JoinAll();
  // Handlers still running finish before the I/O contexts go away; then
  // the contexts destroy the connections they still hold.
  s.pool.reset();
  for (auto& t : s.threads) t->acceptors.clear();
  s.threads.clear();
  if (int fd = s.spare_fd.exchange(-1); fd >= 0) ::close(fd);
}

Status Server::Listen() {
  Impl& s = *impl_;
  std::string shown =
      (s.opts.host.find(':') != std::string::npos ? "[" + s.opts.host + "]" : s.opts.host) + ":" +
      std::to_string(s.opts.port);
  boost::system::error_code ec;
  asio::ip::address addr;
  bool dual_stack = s.opts.host.empty();
  if (dual_stack) {
    addr = asio::ip::address_v6::any();
  } else {
    addr = asio::ip::make_address(s.opts.host, ec);
    if (ec) return Failf("listen tcp {}: invalid address", shown);
  }
  std::uint16_t port = s.opts.port;
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  for (auto& t : s.threads) {
    // The first acceptor binds and listens without SO_REUSEPORT, so it fails
    // on a port that any other socket holds, one of another process's
    // SO_REUSEPORT group (a second instance) included; only then does it
    // open its group to this server's other acceptors, which join it.
    const bool first = &t == &s.threads.front();
    auto open = [&](const asio::ip::address& a) -> boost::system::error_code {
      boost::system::error_code e;
      tcp::acceptor acc(t->ioc);
      tcp::endpoint ep(a, port);
      if (acc.open(ep.protocol(), e)) return e;
      if (a.is_v6() && dual_stack) acc.set_option(asio::ip::v6_only(false), e);
      acc.set_option(tcp::acceptor::reuse_address(true), e);
      if (!first) acc.set_option(ReusePort(true), e);
      if (acc.bind(ep, e)) return e;
      if (acc.listen(asio::socket_base::max_listen_connections, e)) return e;
      if (first && s.threads.size() > 1 && acc.set_option(ReusePort(true), e)) return e;
      port = acc.local_endpoint().port();
      t->acceptors.push_back(std::move(acc));
      return {};
    };
    boost::system::error_code e = open(addr);
    if (e && dual_stack && (e == asio::error::address_family_not_supported)) {
      e = open(asio::ip::address_v4::any());
    }
    if (e) {
      for (auto& other : s.threads) other->acceptors.clear();
      return Failf("listen tcp {}: bind: {}", shown, Lowered(e.message()));
    }
  }
  s.port = port;
  for (auto& t : s.threads) s.StartAccepting(*t);
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

Status Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.looping = true;
  }
  s.serving = true;
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < s.threads.size(); ++i) {
    extra.emplace_back([t = s.threads[i].get()] { RunLoop(t->ioc); });
  }
  RunLoop(s.threads.front()->ioc);
  for (std::thread& t : extra) t.join();
  // Code still blocked on a taken-over connection would wait for an I/O
  // thread that no longer runs.
  s.upgrades->HaltAll();
  {
    std::lock_guard lock(s.mu);
    s.looping = false;
    s.cv.notify_all();
  }
  return Fail(ErrServerClosed());
}

void Server::Stop() {
  for (auto& t : impl_->threads) {
    t->guard.reset();
    t->ioc.stop();
  }
}

Status Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  s.shutting_down = true;
  for (auto& t : s.threads) {
    asio::post(t->ioc, [t = t.get()] {
      for (tcp::acceptor& a : t->acceptors) {
        boost::system::error_code ec;
        a.close(ec);
      }
      for (ServedConn* c : t->conns) {
        if (c->state.Idle()) c->CloseSocket();
      }
    });
  }
  auto sub = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  bool drained;
  {
    std::unique_lock lock(s.mu);
    // Connections that turn idle after their answer close themselves.
    s.cv.wait(lock, [&] { return s.active == 0 || ctx.Done(); });
    drained = s.active == 0;
  }
  if (!drained) return Fail(ctx.Err().value_or(ErrContextCanceled()));
  for (auto& t : s.threads) {
    t->guard.reset();
    asio::post(t->ioc, [t = t.get()] {
      t->sweeping_stopped = true;
      t->sweeper.cancel();
    });
  }
  return {};
}

}  // namespace brenvix::http
