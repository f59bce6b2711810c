// The only file of the server that includes Boost.Beast and Boost.Asio.
#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/core/blocking.h"
#include "platform/core/cores.h"
#include "platform/core/saturating.h"
#include "platform/http/async_upgraded_conn.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_head.h"
#include "platform/http/upgraded_conn.h"
#include "platform/http/url.h"
#include "platform/http/worker_pool.h"
#include "platform/sync/worker_threads.h"

namespace brenvix::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);
using SteadyClock = std::chrono::steady_clock;
using detail::ConnBase;
// Reads of a request's head, and the most read at once for a body.
constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kBodyReadSize = 65536;

std::string Lowered(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A timer on one I/O thread that other threads may stop.
class AsioTimer : public Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  AsioTimer(asio::io_context& ioc, std::function<void()> f) : timer_(ioc), f_(std::move(f)) {}

  void Start(Duration d) {
    timer_.expires_after(std::chrono::duration_cast<SteadyClock::duration>(d));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      int expected = kPending;
      if (self->state_.compare_exchange_strong(expected, kFired)) {
        try {
          self->f_();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: timer callback failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "http: timer callback failed\n");
        }
      }
      self->f_ = nullptr;
    });
  }

  bool Stop() override {
    int expected = kPending;
    if (!state_.compare_exchange_strong(expected, kStopped)) return false;
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    return true;
  }

 private:
  static constexpr int kPending = 0, kFired = 1, kStopped = 2;
  asio::steady_timer timer_;
  std::atomic<int> state_{kPending};
  std::function<void()> f_;
};

}  // namespace

struct IoThread;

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

// Wall time, with timers on one I/O thread.
class IoClock : public Clock {
 public:
  explicit IoClock(IoThread* io) : io_(io) {}
  TimePoint Now() const override { return SystemClock().Now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;

 private:
  IoThread* io_;
};

struct IoThread : Runtime {
  IoClock clock{this};
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::vector<tcp::acceptor> acceptors;
  std::unordered_set<ConnBase*> conns;
  // Connections this thread serves or is about to: counted by the thread
  // that accepts one for it, and uncounted as its connection ends.
  std::atomic<std::size_t> load{0};
  asio::steady_timer sweeper{ioc};
  WorkerPool* pool = nullptr;
  std::time_t date_second = 0;
  std::string date;

  void Offload(std::function<void()> f) override { pool->Submit(std::move(f)); }
  std::shared_ptr<Timer> After(Duration d, std::function<void()> f) override {
    auto t = std::make_shared<AsioTimer>(ioc, std::move(f));
    t->Start(d);
    return t;
  }

  Clock& TimerClock() override { return clock; }

  const std::string& Date() {
    std::time_t now = std::time(nullptr);
    if (now != date_second) {
      date_second = now;
      std::tm tm{};
      gmtime_r(&now, &tm);
      char buf[64];
      std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      date.assign(buf, n);
    }
    return date;
  }
};

std::shared_ptr<Timer> IoClock::AfterFunc(Duration d, std::function<void()> f) {
  return io_->After(d, std::move(f));
}

struct Server::Impl {
  ServerOptions opts;
  ServeFunc serve;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<IoThread>> threads;
  std::optional<asio::ssl::context> ssl;
  std::uint16_t port = 0;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> serving{false};
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;        // open connections, guarded by mu
  bool looping = false;  // Serve is running the I/O contexts, guarded by mu
  std::shared_ptr<detail::Upgrades> upgrades = std::make_shared<detail::Upgrades>();
  // Every connection still holding its socket, upgraded ones included.
  std::atomic<std::size_t> open_conns{0};
  // Kept open to make room when descriptors run out (see ShedOne).
  std::atomic<int> spare_fd{-1};
  // The threads of upgrade handlers; joined once their connections are closed.
  sync::WorkerThreads upgrade_threads;

  void ConnOpened() {
    std::lock_guard lock(mu);
    ++active;
  }
  void ConnClosed() {
    {
      std::lock_guard lock(mu);
      --active;
    }
    cv.notify_all();
  }

  void StartAccepting(IoThread& io);
  IoThread& LeastLoaded(IoThread& io);
  void Serve(IoThread& io, tcp::socket sock);
  void ShedOne(tcp::acceptor& acceptor);
  awaitable<void> Accept(IoThread& io, tcp::acceptor& acceptor);
  void Sweep(IoThread& io);
};

namespace {

// Runs an I/O thread's loop until it stops. A handler that throws ends its
// own work only: the loop goes on (Asio allows run() to be called again).
std::string_view RefusalText(int status) {
  switch (status) {
    case 431:
      return "431 Request Header Fields Too Large";
    case 505:
      return "505 HTTP Version Not Supported";
    default:
      return "400 Bad Request";
  }
}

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

template <class Stream>
tcp::socket& Socket(Stream& s) {
  return detail::LowestSocket(s);
}

template <class Stream>
class Connection : public ConnBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(Server::Impl* srv, IoThread* io, Args&&... args)
      : srv_(srv),
        io_(io),
        stream_(std::forward<Args>(args)...),
        reader_(srv->opts.header_limit, srv->opts.body_limit),
        wake_(io_->ioc),
        hold_(io_->ioc),
        ctx_(Context::Background().WithCancel(&cancel_)) {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // Asio asks OpenSSL to free a connection's record buffers whenever
      // they are empty, which costs two large allocations per request. A
      // connection here lives for its requests (idle ones time out); an
      // upgraded one asks for the release again.
      SSL_clear_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }
    srv_->ConnOpened();
    ++srv_->open_conns;
    io_->conns.insert(this);
  }
  ~Connection() override {
    --srv_->open_conns;
    --io_->load;
    cancel_();
    if (!upgraded_) srv_->ConnClosed();
  }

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
  const ServerOptions& opts() const { return srv_->opts; }

  void SetDeadline(Duration d) {
    deadline = d.count() > 0 ? SaturatingAdd(SteadyClock::now(),
                                             std::chrono::duration_cast<SteadyClock::duration>(d))
                             : SteadyClock::time_point::max();
  }

  awaitable<void> Serve() {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      SetDeadline(opts().read_timeout);
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) co_return;
    }
    while (true) {
      idle = true;
      if (srv_->shutting_down.load()) co_return;
      SetDeadline(opts().read_timeout);
      if (buffer_.size() == 0) {
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(8192), kTuple);
        if (ec) co_return;
        buffer_.commit(n);
      }
      idle = false;
      bool keep = co_await ServeOne();
      if (!keep || upgraded_) co_return;
      // A connection that once sent a large request does not keep its room.
      if (buffer_.size() == 0 && buffer_.capacity() > 4 * kBodyReadSize) buffer_.shrink_to_fit();
    }
  }

  // An answer of the server's own, after which the connection closes.
  awaitable<void> WriteSimple(int status, std::string_view body) {
    BufferedWriter a;
    a.Header().Set("Content-Type", "text/plain; charset=utf-8");
    a.WriteHeader(status);
    a.Write(body);
    co_await WriteHead(a, AnswerFraming{.version = 11, .keep_alive = false, .date = io_->Date()},
                       true);
  }

  // Writes the answer's head and, when it has one, its body.
  awaitable<bool> WriteHead(const BufferedWriter& a, const AnswerFraming& framing, bool with_body) {
    out_.clear();
    bool body = WriteAnswerHead(a, framing, out_) && with_body;
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(out_), asio::buffer(a.body().data(), body ? a.body().size() : 0)};
    auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
    co_return !ec;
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

  // A client still sending a refused body would get a reset, and lose the
  // answer, if the socket closed with its bytes unread: stop sending, then
  // read and drop what arrives for a short while.
  awaitable<void> DrainBeforeClose() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      boost::system::error_code ec;
      Socket(stream_).shutdown(tcp::socket::shutdown_send, ec);
    }
    constexpr auto kLinger = std::chrono::milliseconds(500);
    constexpr std::size_t kMaxDrained = 16u << 20;
    deadline = SteadyClock::now() + kLinger;
    buffer_.consume(buffer_.size());
    std::size_t drained = 0;
    while (drained < kMaxDrained) {
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(65536), kTuple);
      if (ec) break;
      buffer_.consume(buffer_.size());
      drained += n;
    }
  }

  // Reads one request and answers it; false when the connection must close.
  awaitable<bool> ServeOne() {
    auto start = SteadyClock::now();
    SetDeadline(opts().read_header_timeout.count() > 0 ? opts().read_header_timeout
                                                       : opts().read_timeout);
    reader_.Reset();
    bool in_body = false;
    RequestReader::Step step;
    while (true) {
      std::size_t used = 0;
      step = reader_.Feed(Buffered(), used);
      buffer_.consume(used);
      if (!in_body && reader_.HeadDone()) {
        // The whole request, head included, is read within read_timeout.
        in_body = true;
        deadline =
            opts().read_timeout.count() > 0
                ? start + std::chrono::duration_cast<SteadyClock::duration>(opts().read_timeout)
                : SteadyClock::time_point::max();
      }
      if (step == RequestReader::Step::kReady || step == RequestReader::Step::kRefuse) break;
      if (step == RequestReader::Step::kSendContinue) {
        if (!co_await SendContinue()) co_return false;
        continue;
      }
      if (!co_await ReadMore(in_body ? kBodyReadSize : kReadSize)) co_return false;
    }
    if (step == RequestReader::Step::kRefuse) {
      co_await WriteSimple(reader_.refusal(), RefusalText(reader_.refusal()));
      // The client may still be sending what was refused.
      co_await DrainBeforeClose();
      co_return false;
    }
    std::shared_ptr<Request> req = reader_.TakeRequest();
    req->tls = !std::is_same_v<Stream, tcp::socket>;
    const bool truncated = req->body_truncated;
    SetDeadline(opts().write_timeout);
    bool keep_alive = reader_.keep_alive();
    if (remote_ip_.empty()) {
      boost::system::error_code ec;
      auto ep = Socket(stream_).remote_endpoint(ec);
      if (!ec) {
        remote_ip_ = ep.address().to_string();
        remote_addr_ = ep.address().is_v6() ? "[" + remote_ip_ + "]:" : remote_ip_ + ":";
        remote_addr_ += std::to_string(ep.port());
      }
    }
    req->remote_ip = remote_ip_;
    req->remote_addr = remote_addr_;

    // The server outlives every exchange (it joins the worker pool first).
    auto ex = std::make_shared<Exchange>(req, ctx_,
                                         std::shared_ptr<Runtime>(std::shared_ptr<Runtime>(), io_));
    co_await RunExchange(ex);

    bool client_gone = false;
    if (auto until = ex->hold_until(); until && *until > SteadyClock::now()) {
      client_gone = co_await Hold(*until);
    }
    if (client_gone) co_return false;

    UpgradeFunc upgrade = ex->TakeUpgrade();
    AsyncUpgradeFunc async_upgrade = ex->TakeAsyncUpgrade();
    if (srv_->shutting_down.load()) keep_alive = false;
    const bool upgrading = upgrade || async_upgrade;
    if (!upgrading || !ex->SilentUpgrade()) {
      co_await WriteAnswer(*ex, *req, keep_alive && !upgrading);
    }
    if (truncated) co_await DrainBeforeClose();
    if (upgrade) {
      StartUpgrade(std::move(upgrade));
      co_return false;
    }
    if (async_upgrade) {
      StartAsyncUpgrade(std::move(async_upgrade));
      co_return false;
    }
    // The next request of the connection reuses this one's room.
    ex.reset();
    reader_.Recycle(std::move(req));
    co_return keep_alive;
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

  // Waits until `until`; true when the client went away meanwhile.
  awaitable<bool> Hold(SteadyClock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    hold_.expires_at(until);
    if (buffer_.size() == 0) {
      auto result = co_await (hold_.async_wait(kTuple) ||
                              stream_.async_read_some(buffer_.prepare(4096), kTuple));
      if (result.index() == 0) co_return false;
      auto [ec, n] = std::get<1>(result);
      if (ec) {
        cancel_();
        co_return true;
      }
      buffer_.commit(n);
      hold_.expires_at(until);
    }
    co_await hold_.async_wait(kTuple);
    co_return false;
  }

  awaitable<void> WriteAnswer(Exchange& ex, const Request& req, bool keep_alive) {
    AnswerFraming framing{.version = req.version,
                          .head_request = req.method == "HEAD",
                          .keep_alive = keep_alive,
                          .date = io_->Date()};
    co_await WriteHead(ex.answer(), framing, true);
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
    deadline = SteadyClock::time_point::max();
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
  std::string out_;  // the answer's head, likewise
  asio::steady_timer wake_;
  asio::steady_timer hold_;
  CancelFunc cancel_;
  Context ctx_;
  bool done_ = false;
  bool upgraded_ = false;
  std::string remote_ip_, remote_addr_;
};

}  // namespace

void Server::Impl::Sweep(IoThread& io) {
  io.sweeper.expires_after(std::chrono::milliseconds(250));
  io.sweeper.async_wait([self = this, &io](const boost::system::error_code& ec) {
    if (ec) return;
    auto now = SteadyClock::now();
    for (ConnBase* c : io.conns) {
      if (c->deadline <= now) c->CloseSocket();
    }
    self->Sweep(io);
  });
}

awaitable<void> Server::Impl::Accept(IoThread& io, tcp::acceptor& acceptor) {
  Impl* self = this;
  while (acceptor.is_open()) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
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
    if (opts.max_connections > 0 && open_conns.load() >= opts.max_connections) {
      // Refused at once: those already in are served on.
      sock.close(ignored);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ignored);
    // The kernel spreads connections over the listeners by a hash of their
    // addresses, unevenly for a few dozen long-lived ones: each goes to the
    // thread that serves the fewest, so that no thread queues requests while
    // another idles.
    IoThread& target = LeastLoaded(io);
    if (&target == &io) {
      Serve(io, std::move(sock));
      continue;
    }
    const tcp::endpoint local = sock.local_endpoint(ignored);
    PassedFd fd(sock.release(ignored));
    asio::post(target.ioc, [self, &target, local, fd = std::move(fd)]() mutable {
      tcp::socket moved(target.ioc);
      boost::system::error_code e;
      if (fd.Get() < 0 || moved.assign(local.protocol(), fd.Get(), e)) {
        --target.load;
        return;
      }
      fd.Take();
      self->Serve(target, std::move(moved));
    });
  }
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

// On `io`'s own thread, with the connection already counted in its load.
void Server::Impl::Serve(IoThread& io, tcp::socket sock) {
  if (ssl) {
    auto c = std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(this, &io,
                                                                          std::move(sock), *ssl);
    asio::co_spawn(io.ioc, c->Run(), LogCoroutineEnd);
  } else {
    auto c = std::make_shared<Connection<tcp::socket>>(this, &io, std::move(sock));
    asio::co_spawn(io.ioc, c->Run(), LogCoroutineEnd);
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
  for (auto& t : s.threads) {
    auto open = [&](const asio::ip::address& a) -> boost::system::error_code {
      boost::system::error_code e;
      tcp::acceptor acc(t->ioc);
      tcp::endpoint ep(a, port);
      if (acc.open(ep.protocol(), e)) return e;
      if (a.is_v6() && dual_stack) acc.set_option(asio::ip::v6_only(false), e);
      acc.set_option(tcp::acceptor::reuse_address(true), e);
      acc.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), e);
      if (acc.bind(ep, e)) return e;
      if (acc.listen(asio::socket_base::max_listen_connections, e)) return e;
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
      for (ConnBase* c : t->conns) {
        if (c->idle) c->CloseSocket();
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
    asio::post(t->ioc, [t = t.get()] { t->sweeper.cancel(); });
  }
  return {};
}

}  // namespace brenvix::http
