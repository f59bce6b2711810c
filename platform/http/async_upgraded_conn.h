// The asynchronous form of a taken-over connection: the upgrade handler
// gets callbacks on the connection's own I/O thread and no thread of its
// own. Included only by server.cpp: it holds Asio.
//
// Meant for many long-lived connections at once, so the connection leaves
// the request machinery behind: its socket (and, with TLS, its OpenSSL
// session, now reading and writing the socket itself) moves into a small
// transport, and the HTTP connection with its buffers goes. The transport
// is what the server's link holds and closes; the handler's side keeps no
// Asio object, and its timers are owned by their pending waits only, so
// one dropped after the server touches nothing of the dead context.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/async_conn.h"
#include "platform/http/exchange.h"
#include "platform/http/upgraded_conn.h"

namespace brenvix::http::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The encrypted bytes Asio has read from the socket that the TLS session
// has not yet taken: in the stream's input buffer and in its memory BIO.
// Asio offers no way to reach the first, hence the member pointer.
struct StreamCoreTag {
  using type = boost::asio::ssl::detail::stream_core TlsStream::*;
  friend type CoreOf(StreamCoreTag);
};
template <class Tag, typename Tag::type M>
struct ExposeMember {
  friend typename Tag::type CoreOf(Tag) { return M; }
};
template struct ExposeMember<StreamCoreTag, &TlsStream::core_>;
// The member is Asio's own detail: check it again before moving to another Boost.
static_assert(BOOST_VERSION == 108100, "check ssl::stream's core_ before building with this Boost");

// A BIO over the socket that first hands out `leftover`.
class SocketBio {
 public:
  static BIO* New(int fd, std::string leftover) {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brx-socket");
      BIO_meth_set_read(m, Read);
      BIO_meth_set_write(m, Write);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_destroy(m, Destroy);
      return m;
    }();
    BIO* b = BIO_new(method);
    if (!b) return nullptr;
    BIO_set_data(b, new State{fd, std::move(leftover)});
    BIO_set_init(b, 1);
    return b;
  }

 private:
  struct State {
    int fd;
    std::string leftover;
  };

  static int Read(BIO* b, char* out, int len) {
    auto* s = static_cast<State*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!s->leftover.empty()) {
      const int n = std::min<int>(len, static_cast<int>(s->leftover.size()));
      std::copy_n(s->leftover.data(), n, out);
      s->leftover.erase(0, static_cast<std::size_t>(n));
      return n;
    }
    const ssize_t n = ::recv(s->fd, out, static_cast<std::size_t>(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      BIO_set_retry_read(b);
      return -1;
    }
    return static_cast<int>(n);
  }

  static int Write(BIO* b, const char* in, int len) {
    auto* s = static_cast<State*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const ssize_t n = ::send(s->fd, in, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      BIO_set_retry_write(b);
      return -1;
    }
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* b, int cmd, long, void*) {
    auto* s = static_cast<State*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(s->leftover.size());
      default:
        return 0;
    }
  }

  static int Destroy(BIO* b) {
    delete static_cast<State*>(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
  }
};

// The socket and TLS session of a taken-over connection: what the link
// holds, so the server can close it.
class Transport : public ConnBase {
 public:
  Transport(boost::asio::ip::tcp::socket socket, SSL* ssl)
      : socket_(std::move(socket)), ssl_(ssl) {
    // OpenSSL reads and writes the socket itself and must not block.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
  }
  ~Transport() override {
    if (ssl_) SSL_free(ssl_);
  }
  void CloseSocket() override {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  SSL* ssl() const { return ssl_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_;
};

// Moves a plain connection's socket into a transport.
inline std::shared_ptr<Transport> TakeTransport(boost::asio::ip::tcp::socket& s) {
  return std::make_shared<Transport>(std::move(s), nullptr);
}

// Moves a TLS connection's socket and session into a transport, with the
// encrypted bytes Asio had read but not yet decrypted; null when the
// stream still has output pending (it stays as it is then).
inline std::shared_ptr<Transport> TakeTransport(TlsStream& s) {
  SSL* ssl = s.native_handle();
  // Of a memory BIO pair, "write pending" is what the session wrote and
  // Asio has not sent; "pending" what Asio read and the session has not.
  if (BIO_ctrl_wpending(SSL_get_wbio(ssl)) != 0) return nullptr;
  std::string leftover;
  BIO* rbio = SSL_get_rbio(ssl);
  if (const std::size_t n = BIO_ctrl_pending(rbio); n > 0) {
    leftover.resize(n);
    if (BIO_read(rbio, leftover.data(), static_cast<int>(n)) != static_cast<int>(n)) {
      return nullptr;
    }
  }
  auto& core = s.*CoreOf(StreamCoreTag{});
  leftover.append(static_cast<const char*>(core.input_.data()), core.input_.size());
  core.input_ = boost::asio::const_buffer();
  const int fd = s.next_layer().native_handle();
  BIO* bio = SocketBio::New(fd, std::move(leftover));
  if (!bio) return nullptr;
  // The stream frees its reference when it goes; the transport holds one.
  SSL_up_ref(ssl);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_set_read_ahead(ssl, 1);
  return std::make_shared<Transport>(std::move(s.next_layer()), ssl);
}

class AsyncUpgradedConn : public AsyncConn,
                          public std::enable_shared_from_this<AsyncUpgradedConn> {
 public:
  AsyncUpgradedConn(std::shared_ptr<Upgrades> registry, std::shared_ptr<UpgradeLink> link,
                    Runtime& runtime, std::string buffered)
      : registry_(std::move(registry)),
        link_(std::move(link)),
        runtime_(&runtime),
        buffered_(std::move(buffered)) {}
  ~AsyncUpgradedConn() override {
    Close();
    registry_->Remove(link_);
  }

  std::string TakeBuffered() override { return std::move(buffered_); }

  void AsyncRead(std::span<char> buf, ReadHandler done) override {
    std::lock_guard lock(link_->mu);
    if (link_->halted) return;
    auto t = std::static_pointer_cast<Transport>(link_->owner);
    if (!t) return Closed(std::move(done));
    if (!t->ssl()) {
      t->socket().async_read_some(
          boost::asio::buffer(buf.data(), buf.size()),
          [t, done = std::move(done)](const boost::system::error_code& ec, std::size_t n) {
            if (ec) return done(Fail(Failure(ec)));
            done(n);
          });
      return;
    }
    ReadTLS(std::move(t), buf, std::move(done));
  }

  void AsyncWrite(std::string_view data, WriteHandler done) override {
    std::lock_guard lock(link_->mu);
    if (link_->halted) return;
    auto t = std::static_pointer_cast<Transport>(link_->owner);
    if (!t) return Closed(std::move(done));
    write_started_ = std::chrono::steady_clock::now();
    writing_ = true;
    ArmCheckLocked();
    auto finish = [self = shared_from_this(), done = std::move(done)](Status st) {
      self->writing_ = false;
      done(std::move(st));
    };
    if (!t->ssl()) {
      boost::asio::async_write(
          t->socket(), boost::asio::buffer(data.data(), data.size()),
          [t, finish = std::move(finish)](const boost::system::error_code& ec, std::size_t) {
            if (ec) return finish(Fail(Failure(ec)));
            finish(Status{});
          });
      return;
    }
    WriteTLS(std::move(t), data, std::move(finish));
  }

  void SetDeadline(Duration d) override {
    deadline_ = d.count() > 0 ? std::chrono::steady_clock::now() +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)
                              : kNever;
    std::lock_guard lock(link_->mu);
    ArmCheckLocked();
  }
  void SetWriteTimeout(Duration d) override {
    write_timeout_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  void Post(std::function<void()> f) override {
    std::lock_guard lock(link_->mu);
    if (link_->halted) return;
    boost::asio::post(*link_->ioc, std::move(f));
  }

  std::shared_ptr<Timer> After(Duration d, std::function<void()> f) override {
    std::lock_guard lock(link_->mu);
    if (link_->halted) return std::make_shared<WeakTimer>(std::weak_ptr<Timer>());
    // Only the pending wait owns the timer.
    return std::make_shared<WeakTimer>(runtime_->After(d, std::move(f)));
  }

  void Offload(std::function<void()> f) override {
    std::lock_guard lock(link_->mu);
    if (link_->halted) return;
    runtime_->Offload(std::move(f));
  }

  void Close() override {
    std::lock_guard lock(link_->mu);
    if (!link_->owner) return;
    boost::asio::post(*link_->ioc, [owner = std::move(link_->owner)] { owner->CloseSocket(); });
  }

 private:
  static constexpr auto kNever = std::chrono::steady_clock::time_point::max();
  using Wait = boost::asio::ip::tcp::socket::wait_type;

  class WeakTimer : public Timer {
   public:
    explicit WeakTimer(std::weak_ptr<Timer> t) : t_(std::move(t)) {}
    bool Stop() override {
      auto t = t_.lock();
      return t && t->Stop();
    }

   private:
    std::weak_ptr<Timer> t_;
  };

  static Error Failure(const boost::system::error_code& ec) {
    return Error(ec == boost::asio::error::eof ? "EOF" : ec.message());
  }

  // An operation on a closed connection fails, outside the caller's call.
  template <class Handler>
  void Closed(Handler done) {
    boost::asio::post(*link_->ioc, [done = std::move(done)] {
      done(Fail(Error("http: use of closed connection")));
    });
  }

  // What an OpenSSL call that could not finish waits for, or its failure.
  static Result<Wait> Retry(SSL* ssl, int r) {
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        return Wait::wait_read;
      case SSL_ERROR_WANT_WRITE:
        return Wait::wait_write;
      case SSL_ERROR_ZERO_RETURN:
        return Fail(Error("EOF"));
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        return Fail(Error(r == 0 || errno == 0 ? "EOF" : std::strerror(errno)));
      default:
        ERR_clear_error();
        return Fail(Error("tls: record error"));
    }
  }

  static void ReadTLS(std::shared_ptr<Transport> t, std::span<char> buf, ReadHandler done) {
    ERR_clear_error();
    const int r = SSL_read(t->ssl(), buf.data(), static_cast<int>(buf.size()));
    if (r > 0) {
      auto ex = t->socket().get_executor();
      return boost::asio::post(ex, [done = std::move(done), r] { done(std::size_t(r)); });
    }
    auto wait = Retry(t->ssl(), r);
    if (!wait) {
      auto ex = t->socket().get_executor();
      return boost::asio::post(ex, [done = std::move(done), e = wait.error()] { done(Fail(e)); });
    }
    auto& sock = t->socket();
    sock.async_wait(*wait, [t = std::move(t), buf, done = std::move(done)](
                               const boost::system::error_code& ec) mutable {
      if (ec) return done(Fail(Failure(ec)));
      ReadTLS(std::move(t), buf, std::move(done));
    });
  }

  template <class Finish>
  static void WriteTLS(std::shared_ptr<Transport> t, std::string_view data, Finish finish) {
    while (!data.empty()) {
      ERR_clear_error();
      const int r = SSL_write(t->ssl(), data.data(), static_cast<int>(data.size()));
      if (r > 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      auto wait = Retry(t->ssl(), r);
      if (!wait) {
        auto ex = t->socket().get_executor();
        return boost::asio::post(ex, [finish = std::move(finish), e = wait.error()]() mutable {
          finish(Fail(e));
        });
      }
      auto& sock = t->socket();
      return sock.async_wait(*wait, [t = std::move(t), data, finish = std::move(finish)](
                                        const boost::system::error_code& ec) mutable {
        if (ec) return finish(Fail(Failure(ec)));
        WriteTLS(std::move(t), data, std::move(finish));
      });
    }
    auto ex = t->socket().get_executor();
    boost::asio::post(ex, [finish = std::move(finish)]() mutable { finish(Status{}); });
  }

  // Closes the connection once its deadline, or the time-out of the write
  // it runs, has passed. One wait at a time; it re-checks when it fires.
  void ArmCheckLocked() {
    if (check_armed_ || link_->halted) return;
    auto due = deadline_;
    if (writing_ && write_timeout_.count() > 0) due = std::min(due, write_started_ + write_timeout_);
    if (due == kNever) return;
    check_armed_ = true;
    const auto wait = std::max(due - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    (void)runtime_->After(std::chrono::duration_cast<Duration>(wait), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->check_armed_ = false;
      const auto now = std::chrono::steady_clock::now();
      if (self->deadline_ <= now ||
          (self->writing_ && self->write_timeout_.count() > 0 &&
           self->write_started_ + self->write_timeout_ <= now)) {
        self->Close();
        return;
      }
      std::lock_guard lock(self->link_->mu);
      self->ArmCheckLocked();
    });
  }

  std::shared_ptr<Upgrades> registry_;
  std::shared_ptr<UpgradeLink> link_;
  Runtime* runtime_;
  std::string buffered_;
  // I/O thread only.
  std::chrono::steady_clock::time_point deadline_ = kNever;
  std::chrono::steady_clock::duration write_timeout_{};
  std::chrono::steady_clock::time_point write_started_{};
  bool writing_ = false;
  bool check_armed_ = false;
};

}  // namespace brenvix::http::detail
