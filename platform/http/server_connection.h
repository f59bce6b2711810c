// One connection the server serves: reads its requests, asks its
// ConnectionState what to do between reads and writes, writes the answers,
// holds failed ones back while it watches the client, and hands the socket
// over on an upgrade. Included only by server.cpp: it holds Asio.
#pragma once

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "platform/http/async_upgraded_conn.h"
#include "platform/http/connection_state.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_head.h"
#include "platform/http/server_impl.h"
#include "platform/http/upgraded_conn.h"

namespace brenvix::http::detail {

namespace beast = boost::beast;
using Phase = ConnectionState::Phase;
using PeerEvent = ConnectionState::PeerEvent;
using Watch = ConnectionState::Watch;

template <class Stream>
tcp::socket& Socket(Stream& s) {
  return detail::LowestSocket(s);
}

// The end of what the client sends: a TCP FIN, or the TLS session's end
// (with or without its close_notify).
inline bool EndOfStream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Why the socket has failed (a reset, an error), or nullopt: a FIN alone,
// which only ends what the client sends, is no failure.
inline std::optional<std::string> SocketFailure(tcp::socket& s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
    return std::system_category().message(err);
  }
  pollfd p{s.native_handle(), 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) return "connection closed";
  return std::nullopt;
}

inline Delivery DeliveryOf(const boost::system::error_code& ec) {
  if (!ec) return {};
  return {.sent = false, .failure = ec.message()};
}

template <class Stream>
class Connection : public ServedConn, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(Server::Impl* srv, IoThread* io, Args&&... args)
      : ServedConn(srv->limits),
        srv_(srv),
        io_(io),
        stream_(std::forward<Args>(args)...),
        reader_(srv->opts.header_limit, srv->opts.body_limit),
        wake_(io_->ioc),
        hold_(io_->ioc),
        ctx_(Context::Background().WithCancel(&cancel_)) {
    if constexpr (kTls) {
      // Asio asks OpenSSL to free a connection's record buffers whenever
      // they are empty, which costs two large allocations per request. A
      // connection here lives for its requests (idle ones time out); an
      // upgraded one asks for the release again.
      SSL_clear_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }
    // From its accept on: a full listener that makes room weighs it by
    // this, even before its task has run.
    if constexpr (kTls) {
      state.StartHandshake(SteadyClock::now());
    } else {
      state.AwaitRequest(SteadyClock::now());
    }
    srv_->ConnOpened();  // open_conns counted it at its accept
    io_->conns.insert(this);
  }
  ~Connection() override {
    --srv_->open_conns;
    --io_->load;
    cancel_();
    if (!upgraded_) srv_->ConnClosed();
  }

  // Counted among its thread's unfinished handshakes, by its source, and in
  // the server's count it was given at its accept.
  void StartHandshake(const SourceAddress& source, HandshakeCount count) {
    io_->handshakes.Add(*this, source);
    counted = std::move(count);
  }
  // What its requests name as their source.
  void SetSource(const SourceAddress& source) { source_ = source; }

  void CloseSocket() override {
    boost::system::error_code ec;
    Socket(stream_).close(ec);
  }

  awaitable<void> Run() {
    auto self = this->shared_from_this();
    // Whatever one connection throws ends that connection only.
    try {
      co_await Serve();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: connection failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: connection failed\n");
    }
    io_->conns.erase(this);
    if (!upgraded_) {
      boost::system::error_code ec;
      Socket(stream_).shutdown(tcp::socket::shutdown_send, ec);
      Socket(stream_).close(ec);
    }
    cancel_();
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  awaitable<void> Serve() {
    if constexpr (kTls) {
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
      EndHandshake();
      if (ec) co_return;
    }
    while (true) {
      state.AwaitRequest(SteadyClock::now());
      if (srv_->shutting_down.load()) co_return;
      if (buffer_.size() == 0) {
        auto [ec, n] =
            co_await stream_.async_read_some(buffer_.prepare(ConnectionState::kReadSize), kTuple);
        if (ec) co_return;
        buffer_.commit(n);
      }
      bool keep = co_await ServeOne();
      if (!keep || upgraded_) co_return;
      // A connection that once took a large request does not keep its room.
      if (ConnectionState::ShrinksBuffer(buffer_.capacity(), buffer_.size())) {
        buffer_.shrink_to_fit();
      }
      if (ConnectionState::ShrinksBuffer(out_.capacity(), 0)) std::string().swap(out_);
    }
  }

  // An answer of the server's own, after which the connection closes.
  awaitable<boost::system::error_code> WriteSimple(int status) {
    BufferedWriter a;
    a.Header().Set("Content-Type", "text/plain; charset=utf-8");
    a.WriteHeader(status);
    a.Write(std::to_string(status));
    a.Write(" ");
    a.Write(StatusText(status));
    co_return co_await WriteHead(
        a, AnswerFraming{.version = 11, .keep_alive = false, .date = io_->Date()}, true);
  }

  // Writes the answer's head and, when it has one, its body.
  awaitable<boost::system::error_code> WriteHead(const BufferedWriter& a,
                                                 const AnswerFraming& framing, bool with_body) {
    out_.clear();
    bool body = WriteAnswerHead(a, framing, out_) && with_body;
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(out_), asio::buffer(a.body().data(), body ? a.body().size() : 0)};
    auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
    co_return ec;
  }

  std::string_view Buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // Reads more of the request; false when the connection ended.
  awaitable<bool> ReadMore(std::size_t hint) {
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(hint), kTuple);
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // Stops sending, then reads and drops what still arrives for a while, so
  // that a client still sending what was refused reads its answer.
  awaitable<void> DrainBeforeClose() {
    if constexpr (!kTls) {
      boost::system::error_code ec;
      Socket(stream_).shutdown(tcp::socket::shutdown_send, ec);
    }
    state.StartDrain(SteadyClock::now());
    buffer_.consume(buffer_.size());
    std::size_t drained = 0;
    while (drained < ConnectionState::kMaxDrained) {
      auto [ec, n] =
          co_await stream_.async_read_some(buffer_.prepare(ConnectionState::kBodyReadSize), kTuple);
      if (ec) break;
      buffer_.consume(buffer_.size());
      drained += n;
    }
  }

  // Reads one request and answers it; false when the connection must close.
  awaitable<bool> ServeOne() {
    state.StartRequest(SteadyClock::now());
    reader_.Reset();
    RequestReader::Step step;
    while (true) {
      std::size_t used = 0;
      step = reader_.Feed(Buffered(), used);
      buffer_.consume(used);
      if (state.phase() == Phase::kHead && reader_.HeadDone()) state.HeadDone();
      if (step == RequestReader::Step::kReady || step == RequestReader::Step::kRefuse) break;
      if (step == RequestReader::Step::kSendContinue) {
        if (!co_await SendContinue()) co_return false;
        continue;
      }
      const bool in_body = state.phase() == Phase::kBody;
      if (!co_await ReadMore(ConnectionState::ReadSize(in_body, reader_.BodyLeft()))) {
        co_return false;
      }
    }
    if (step == RequestReader::Step::kRefuse) {
      co_await WriteSimple(reader_.refusal());
      // The client may still be sending what was refused.
      co_await DrainBeforeClose();
      co_return false;
    }
    std::shared_ptr<Request> req = reader_.TakeRequest();
    req->tls = kTls;
    state.StartServing(SteadyClock::now());
    if (remote_ip_.empty()) {
      boost::system::error_code ec;
      auto ep = Socket(stream_).remote_endpoint(ec);
      if (!ec) {
        // An IPv4 client of the dual-stack listener is written as IPv4
        // (127.0.0.1, not ::ffff:127.0.0.1), as an IPv4 listener sees it.
        asio::ip::address peer = ep.address();
        if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
          peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
        }
        remote_ip_ = peer.to_string();
        remote_addr_ = peer.is_v6() ? "[" + remote_ip_ + "]:" : remote_ip_ + ":";
        remote_addr_ += std::to_string(ep.port());
      }
    }
    req->remote_ip = remote_ip_;
    req->remote_addr = remote_addr_;
    req->source = source_;

    // The server outlives every exchange (it joins the worker pool first).
    auto ex = std::make_shared<Exchange>(req, ctx_,
                                         std::shared_ptr<Runtime>(std::shared_ptr<Runtime>(), io_));
    co_await RunExchange(ex);

    if (auto until = state.HoldUntil(ex->hold_until(), SteadyClock::now())) {
      if (std::optional<std::string> gone = co_await Hold(*until)) {
        ex->Delivered({.sent = false, .failure = std::move(*gone)});
        co_return false;
      }
    }

    UpgradeFunc upgrade = ex->TakeUpgrade();
    AsyncUpgradeFunc async_upgrade = ex->TakeAsyncUpgrade();
    const ConnectionState::AnswerPlan plan =
        state.PlanAnswer(*req, reader_.keep_alive(), upgrade || async_upgrade,
                         srv_->shutting_down.load(), buffer_.size());
    boost::system::error_code written;
    if (plan.refusal != 0) {
      written = co_await WriteSimple(plan.refusal);
      ex->Delivered({.sent = false,
                     .failure = fmt::format("replaced by {}: the request may not switch protocols",
                                            plan.refusal)});
    } else {
      if (!plan.upgrade || !ex->SilentUpgrade()) {
        written = co_await WriteAnswer(*ex, *req, plan.keep_alive);
      }
      ex->Delivered(DeliveryOf(written));
    }
    if (written) co_return false;
    if (plan.drain) co_await DrainBeforeClose();
    if (plan.upgrade) {
      if (upgrade) {
        StartUpgrade(std::move(upgrade));
      } else {
        StartAsyncUpgrade(std::move(async_upgrade));
      }
      co_return false;
    }
    // The next request of the connection reuses this one's room.
    ex.reset();
    reader_.Recycle(std::move(req));
    co_return plan.keep_alive;
  }

  awaitable<void> RunExchange(const std::shared_ptr<Exchange>& ex) {
    done_ = false;
    // The connection waits below until this has run, so it is still there
    // when it runs (a plain pointer keeps the callback free of allocation).
    // A post that never runs goes with the I/O context, untouched.
    Connection* self = this;
    ex->SetOnFinished([self](Exchange&) {
      if (self->io_->ioc.get_executor().running_in_this_thread()) {
        self->done_ = true;
        self->wake_.cancel();
      } else {
        asio::post(self->io_->ioc, [self] {
          self->done_ = true;
          self->wake_.cancel();
        });
      }
    });
    try {
      srv_->serve(*ex);
    } catch (...) {
      AnswerPanic(*ex, std::current_exception());
    }
    ex->Release();
    while (!done_) {
      wake_.expires_at(SteadyClock::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
  }

  // Holds the answer back until `until`. Meanwhile the socket is watched as
  // the connection's state says; the failure when the client is gone (the
  // hold then ends early and the answer is dropped).
  awaitable<std::optional<std::string>> Hold(SteadyClock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    Watch watch = state.StartHold();
    while (true) {
      hold_.expires_at(until);
      std::optional<std::string> failure;
      if (watch == Watch::kReads) {
        auto result = co_await (hold_.async_wait(kTuple) ||
                                stream_.async_read_some(buffer_.prepare(4096), kTuple));
        if (result.index() == 0) co_return std::nullopt;
        auto [ec, n] = std::get<1>(result);
        if (!ec) buffer_.commit(n);
        if (ec && !EndOfStream(ec)) failure = ec.message();
        watch = state.OnPeerEvent(!ec               ? PeerEvent::kData
                                  : EndOfStream(ec) ? PeerEvent::kEndOfStream
                                                    : PeerEvent::kError,
                                  buffer_.size());
      } else if (watch == Watch::kErrors) {
        auto result = co_await (hold_.async_wait(kTuple) ||
                                Socket(stream_).async_wait(tcp::socket::wait_error, kTuple));
        if (result.index() == 0) co_return std::nullopt;
        failure = SocketFailure(Socket(stream_));
        watch =
            state.OnPeerEvent(failure ? PeerEvent::kError : PeerEvent::kFalseAlarm, buffer_.size());
      } else {
        co_await hold_.async_wait(kTuple);
        co_return std::nullopt;
      }
      if (watch == Watch::kGone) {
        cancel_();
        co_return failure.value_or("connection closed");
      }
    }
  }

  awaitable<boost::system::error_code> WriteAnswer(Exchange& ex, const Request& req,
                                                   bool keep_alive) {
    AnswerFraming framing{.version = req.version,
                          .head_request = req.method == "HEAD",
                          .keep_alive = keep_alive,
                          .date = io_->Date()};
    co_return co_await WriteHead(ex.answer(), framing, true);
  }

  awaitable<bool> SendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
    co_return !ec;
  }
  // Taken over: no longer the server's to wait for or to time out, but
  // still the server's to close before its I/O contexts go. Returns the
  // bytes read past the request, which belong to the new protocol.
  std::string LeaveForUpgrade() {
    upgraded_ = true;
    srv_->ConnClosed();
    io_->conns.erase(this);
    std::string buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    return buffered;
  }

  template <typename F, typename C>
  static void RunUpgradeHandler(const F& upgrade, C conn) {
    try {
      upgrade(std::move(conn));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: upgrade handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: upgrade handler failed\n");
    }
  }

  void StartUpgrade(UpgradeFunc upgrade) {
    std::string buffered = LeaveForUpgrade();
    auto link = std::make_shared<detail::UpgradeLink>();
    link->owner = this->shared_from_this();
    link->ioc = &io_->ioc;
    srv_->upgrades->Add(link);
    auto conn =
        std::make_shared<std::unique_ptr<Conn>>(std::make_unique<detail::UpgradedConn<Stream>>(
            srv_->upgrades, std::move(link), stream_, std::move(buffered)));
    // Upgraded connections live long (a relay client for hours): each gets
    // a thread of its own rather than a request worker.
    srv_->upgrade_threads.Spawn(
        [upgrade = std::move(upgrade), conn] { RunUpgradeHandler(upgrade, std::move(*conn)); });
  }

  // Long-lived connections with many at once (ten thousand relay clients):
  // the handler runs here, on the I/O thread, and so do its callbacks. The
  // socket and TLS session move to a small transport; this connection and
  // its buffers go.
  void StartAsyncUpgrade(AsyncUpgradeFunc upgrade) {
    std::string buffered = LeaveForUpgrade();
    auto transport = detail::TakeTransport(stream_);
    if (!transport) {
      std::fprintf(stderr, "http: upgrade with output still pending; connection closed\n");
      CloseSocket();
      return;
    }
    auto link = std::make_shared<detail::UpgradeLink>();
    link->owner = transport;
    link->ioc = &io_->ioc;
    srv_->upgrades->Add(link);
    RunUpgradeHandler(upgrade, std::make_shared<detail::AsyncUpgradedConn>(
                                   srv_->upgrades, std::move(link), *io_, std::move(buffered)));
  }

  Server::Impl* srv_;
  IoThread* io_;
  Stream stream_;
  beast::flat_buffer buffer_;
  RequestReader reader_;
  std::string out_;  // the answer's head, its room reused
  asio::steady_timer wake_;
  asio::steady_timer hold_;
  CancelFunc cancel_;
  Context ctx_;
  bool done_ = false;
  bool upgraded_ = false;
  std::string remote_ip_, remote_addr_;
  std::optional<SourceAddress> source_;
};

}  // namespace brenvix::http::detail
