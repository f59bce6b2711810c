// Load for the DERP relay over TLS on loopback, and the plain TLS echo it is
// compared with:
//
//   bench_derp_load relay <port> [--idle N] [--pairs P] [--seconds S]
//                   [--size B] [--window W] [--threads T] [--mesh-key HEX]
//                   [--server-pid PID]
//   bench_derp_load echo <port> [--pairs P] [--seconds S] [--size B]
//                   [--window W] [--threads T]
//   bench_derp_load echo-server <port> <cert.pem> <key.pem> [--threads T]
//
// Relay clients do what the overlay's nodes do: TLS 1.3, the relay's key
// from its meta certificate, "Derp-Fast-Start: 1" with the ClientInfo frame
// behind the request. Idle clients only read (keep-alives); each busy pair
// keeps W packets of B bytes in flight each way; a mesh watcher times the
// full presence list. The echo mode sends the same frames over the same
// number of TLS connections to a server that writes back what it reads.
// Results are printed as "name value" lines.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
// With this token a co_await yields a tuple that starts with the error code instead of throwing,
// so the coroutines below unpack it and decide for themselves how to end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Frame types, the first byte of each frame header.
constexpr std::uint8_t kClientInfo = 0x02, kServerInfo = 0x03, kSendPacket = 0x04,
                       kRecvPacket = 0x05, kPeerPresent = 0x09, kWatchConns = 0x10, kPing = 0x12,
                       kPong = 0x13;

// The command line with its defaults. main raises size to at least 16, because Pump subtracts the
// 8-byte time stamp from it, and threads to at least 1, because Loops::Next divides by their
// number. An empty mesh_key skips the watcher, and a server_pid of 0 skips the server's figures.
struct Options {
  std::string mode;
  std::uint16_t port = 0;
  std::string cert, key;
  int idle = 10000;
  int pairs = 100;
  double seconds = 10;
  std::size_t size = 1200;
  int window = 8;
  int threads = 4;
  std::string mesh_key;
  int server_pid = 0;
};

// Five header bytes, the type and the payload length in big-endian order, then the payload. The
// length leaves the header out: a default packet has 32 + 1200 = 1232 payload bytes, so its header
// ends in 00 00 04 D0.
std::string Frame(std::uint8_t type, std::string_view payload) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  return f.append(payload);
}

// Returns the number behind a field of the process status; a unit such as kB after it is ignored
// by atol. The field is matched as a prefix, so callers include the colon. A process that is gone
// or a field that is absent gives -1.
long ProcField(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// The I/O threads, one io_context each.
class Loops {
 public:
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) {
      // The hint of 1 tells asio that a single thread runs this context, which is why a
      // connection's state needs no lock while it is touched from its own loop.
      ctx_.push_back(std::make_unique<asio::io_context>(1));
      // Without the guard, run() would return at once, since no connection exists yet when the
      // threads start.
      guards_.emplace_back(ctx_.back()->get_executor());
    }
    for (auto& c : ctx_) threads_.emplace_back([io = c.get()] { io->run(); });
  }
  ~Loops() { Stop(); }
  // Hands out the contexts in turn. The counter is not synchronized, so connections are created
  // from the main thread.
  asio::io_context& Next() { return *ctx_[next_++ % ctx_.size()]; }
  // Handlers still queued are dropped, not run, so whoever needs a posted Close to happen has to
  // wait before calling this. A second call finds no joinable thread, which lets the destructor
  // follow an explicit Stop.
  void Stop() {
    for (auto& g : guards_) g.reset();
    for (auto& c : ctx_) c->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ctx_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

// Shared by the pumps on several threads and the main thread. Packets count while measuring is
// set; mu guards latencies_us, to which a pump adds its samples once, at its end.
struct Stats {
  std::atomic<bool> measuring{false};
  std::atomic<std::uint64_t> packets{0};
  std::atomic<int> pumps{0};  // still running
  std::mutex mu;
  std::vector<std::uint32_t> latencies_us;
};

// One client connection over TLS, with its frame reader and a writer that
// sends whatever was queued while the previous write ran.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // A fresh key pair for each connection, so that the relay sees every one as a different client.
  Conn(asio::io_context& io, ssl::context& ctx) : io_(io), stream_(io, ctx) {
    crypto_box_keypair(pub_.data(), priv_.data());
  }

  // The view points into this object; callers that need the key for longer copy it into a string.
  std::string_view Key() const { return {reinterpret_cast<const char*>(pub_.data()), 32}; }
  asio::io_context& io() { return io_; }

  // TCP and TLS only, which is all the echo mode needs. On failure the reason is kept for error().
  awaitable<bool> Dial(std::uint16_t port) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await stream_.next_layer().async_connect(ep, kTuple);
    if (ec) co_return Failed("connect: " + ec.message());
    // Small frames go out at once instead of waiting for the acknowledgement of earlier ones.
    stream_.next_layer().set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
    auto [hec] = co_await stream_.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return Failed("tls: " + hec.message());
    co_return true;
  }

  // The relay handshake with fast start; `json` is the ClientInfo.
  awaitable<bool> Hello(std::string_view json) {
    if (SSL_version(stream_.native_handle()) < TLS1_3_VERSION) co_return Failed("no TLS 1.3");
    // This also fills server_key_, which the box below is sealed to.
    if (!MetaKey()) co_return Failed("no meta certificate");
    std::string req =
        "GET /derp HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Go-http-client/1.1\r\n"
        "Connection: Upgrade\r\nUpgrade: DERP\r\nDerp-Fast-Start: 1\r\n\r\n";
    unsigned char nonce[crypto_box_NONCEBYTES];
    randombytes_buf(nonce, sizeof nonce);
    // The box is longer than its plain text by the 16-byte authenticator. The payload is then the
    // public key, the nonce and the box: for the 32-byte JSON of OpenMany, 32 + 24 + 48 = 104
    // bytes.
    std::string sealed(json.size() + crypto_box_MACBYTES, '\0');
    if (crypto_box_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                        reinterpret_cast<const unsigned char*>(json.data()), json.size(), nonce,
                        server_key_.data(), priv_.data()) != 0)
      co_return Failed("box");
    std::string payload(Key());
    payload.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    payload += sealed;
    // The first frame travels in the same write as the request. No HTTP response is read
    // afterwards: the bytes that come back are parsed as frames from the first one on.
    req += Frame(kClientInfo, payload);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(req), kTuple);
    if (ec) co_return Failed("write: " + ec.message());
    // Frames that come before the server info are skipped, and the server info itself is not
    // opened; its arrival is what completes the handshake.
    for (;;) {
      auto f = co_await Read();
      if (!f) co_return Failed("no server info");
      if (f->first == kServerInfo) co_return true;
    }
  }

  // The next frame, or nullopt when the stream ends.
  awaitable<std::optional<std::pair<std::uint8_t, std::string_view>>> Read() {
    // The unread bytes are those from start_ to end_. The returned view points into buf_, so it
    // holds until the next Read, which may move or reallocate them; callers copy what they want to
    // keep. One coroutine at a time may read a connection.
    for (;;) {
      if (end_ - start_ >= 5) {
        const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
        const std::size_t len =
            std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 | std::size_t(h[3]) << 8 | h[4];
        // A whole frame already in the buffer is returned without touching the socket, so one TLS
        // read can serve many calls.
        if (end_ - start_ >= 5 + len) {
          std::string_view p(buf_.data() + start_ + 5, len);
          start_ += 5 + len;
          co_return std::pair{h[0], p};
        }
        // The header has told the frame's size, so the buffer grows in one step to hold it, with
        // room for what follows.
        if (buf_.size() < 5 + len) buf_.resize(5 + len + 16384);
      }
      // With nothing unread, going back to the front costs no copy. Otherwise the partial frame is
      // moved there once less than 16 KiB is free behind it.
      if (start_ == end_) {
        start_ = end_ = 0;
      } else if (start_ > 0 && buf_.size() - end_ < 16384) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // Keeps the read from getting an empty buffer, which would complete with no bytes and make
      // this loop spin. For example, 3000 unread bytes in the initial 4096 leave 1096 free, so the
      // buffer grows to 3000 + 16384 = 19384.
      if (buf_.size() - end_ < 2048) buf_.resize(end_ + 16384);
      auto [ec, n] = co_await stream_.async_read_some(
          asio::buffer(buf_.data() + end_, buf_.size() - end_), kTuple);
      if (ec) co_return std::nullopt;
      end_ += n;
    }
  }

  // Queues a frame and starts Flush unless one is running, which will then pick the frame up
  // itself. Two writes must not overlap on one TLS stream, and writing_ ensures that. There is no
  // lock, so this is called on the connection's own loop.
  void Send(std::string frame) {
    pending_ += frame;
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(io_, Flush(shared_from_this()), asio::detached);
  }

  // Posted to the connection's loop, because the main thread calls it while coroutines there use
  // the socket. The pending read then fails, Read returns nullopt, and Pump or Idle ends. The
  // captured pointer keeps the connection alive until the handler has run.
  void Close() {
    asio::post(io_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->stream_.next_layer().close(ec);
    });
  }

  const std::string& error() const { return error_; }
  // Set by Open as its last step. The main thread reads it after OpenMany or RunOn has waited for
  // that.
  bool healthy = false;

 private:
  // Holds the connection by shared pointer, so it outlives the write even if its other owners let
  // go.
  static awaitable<void> Flush(std::shared_ptr<Conn> self) {
    while (!self->pending_.empty()) {
      // The buffer being written must not change, so Send appends to the other string meanwhile.
      // Frames queued during a write leave together: three default packets of 1237 bytes become
      // one write of 3711. Swapping also reuses the memory of both strings.
      self->inflight_.swap(self->pending_);
      self->pending_.clear();
      auto [ec, n] =
          co_await asio::async_write(self->stream_, asio::buffer(self->inflight_), kTuple);
      if (ec) break;
    }
    self->writing_ = false;
  }

  // Looks through the certificates the server sent for one whose common name is "derpkey" and 64
  // hex digits, 7 + 64 = 71 characters, and decodes the digits into server_key_. The chain belongs
  // to the TLS session and is not freed here.
  bool MetaKey() {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream_.native_handle());
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      char cn[256] = {};
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(chain, i)),
                                    NID_commonName, cn, sizeof cn) <= 0)
        continue;
      std::size_t bin = 0;
      if (std::strncmp(cn, "derpkey", 7) == 0 && std::strlen(cn) == 71 &&
          sodium_hex2bin(server_key_.data(), 32, cn + 7, 64, nullptr, &bin, nullptr) == 0 &&
          bin == 32)
        return true;
    }
    return false;
  }

  // Returns false so that a coroutine can record the reason and give up in one statement.
  bool Failed(std::string why) {
    error_ = std::move(why);
    return false;
  }

  asio::io_context& io_;
  ssl::stream<tcp::socket> stream_;
  std::array<unsigned char, 32> pub_{}, priv_{}, server_key_{};
  std::vector<char> buf_ = std::vector<char>(4096);
  std::size_t start_ = 0, end_ = 0;
  std::string pending_, inflight_;
  bool writing_ = false;
  std::string error_;
};

// The steady clock as eight bytes in the machine's own order. That suffices because the packet
// comes back to this same process, which reads it with the same clock.
std::string NowStamp() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      Clock::now().time_since_epoch())
                      .count();
  std::string s(8, '\0');
  std::memcpy(s.data(), &ns, 8);
  return s;
}

// Receives packets, notes their latency, and answers each with a new one
// to `to` (an empty key: the echo of this connection's own frames).
awaitable<void> Pump(std::shared_ptr<Conn> c, std::string to, const Options& o,
                     std::shared_ptr<Stats> stats) {
  // The coroutine's copy of the shared pointer keeps the counters alive if this pump outlasts
  // Traffic.
  Stats& st = *stats;
  // Stamp and filler together make o.size bytes; the destination key in front comes on top of
  // that.
  const std::string filler(o.size - 8, 'p');
  auto packet = [&] {
    std::string p = to;
    p += NowStamp();
    p += filler;
    return Frame(kSendPacket, p);
  };
  // Fills the window. From here on each packet received is answered by one new packet, so the
  // number in flight stays the same: with a window of 8, 16 per relay pair and 8 per echo
  // connection.
  for (int i = 0; i < o.window; ++i) c->Send(packet());
  // Samples stay in the coroutine until the end, so that no lock is taken per packet.
  std::vector<std::uint32_t> lat;
  for (;;) {
    auto f = co_await c->Read();
    if (!f) break;
    // The relay's RecvPacket and the echoed SendPacket both start with a key.
    if ((f->first != kRecvPacket && f->first != kSendPacket) || f->second.size() < 40) continue;
    // Packets outside the measured span are still answered, to keep the load steady, but not
    // counted.
    if (st.measuring.load(std::memory_order_relaxed)) {
      std::int64_t sent;
      // The stamp follows the 32-byte key; the check for 40 bytes above covers both.
      std::memcpy(&sent, f->second.data() + 32, 8);
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           Clock::now().time_since_epoch())
                           .count();
      // Nanoseconds to microseconds, one way: 250000 ns is noted as 250. The time a packet waited
      // in its sender's queue is included.
      lat.push_back(static_cast<std::uint32_t>((now - sent) / 1000));
      st.packets.fetch_add(1, std::memory_order_relaxed);
    }
    c->Send(packet());
  }
  // The samples are added before the count of pumps drops, so once Traffic sees zero, none are
  // still to come.
  std::lock_guard lock(st.mu);
  st.latencies_us.insert(st.latencies_us.end(), lat.begin(), lat.end());
  --st.pumps;
}

// g++ 12 miscompiles co_await inside conditions: results go to variables.
awaitable<void> Idle(std::shared_ptr<Conn> c) {
  // Reads and discards, so that what the server sends does not pile up in the socket. Ends when
  // the connection closes.
  for (;;) {
    auto f = co_await c->Read();
    if (!f) break;
  }
}

// Runs a coroutine on a loop and blocks the caller until its result is there. Calling it from that
// loop's own thread would wait forever. An exception becomes a default value, which for Open is
// false. The promise can live on this stack because get() does not return before it is set.
template <class T>
T RunOn(asio::io_context& io, awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(io, std::move(a), [&p](std::exception_ptr e, T v) {
    if (e) {
      p.set_value(T{});
      return;
    }
    p.set_value(std::move(v));
  });
  return f.get();
}

// Without relay the JSON is unused and a finished TLS handshake is enough.
awaitable<bool> Open(std::shared_ptr<Conn> c, std::uint16_t port, std::string json, bool relay) {
  const bool dialed = co_await c->Dial(port);
  if (!dialed) co_return false;
  if (relay) {
    const bool hello = co_await c->Hello(json);
    if (!hello) co_return false;
  }
  c->healthy = true;
  co_return true;
}

// Opens `n` connections, at most `parallel` at a time.
std::vector<std::shared_ptr<Conn>> OpenMany(Loops& loops, ssl::context& ctx, const Options& o,
                                            int n, bool relay, int parallel = 256) {
  // Failed connections stay in the list, so it has n entries in order of creation and callers
  // check healthy.
  std::vector<std::shared_ptr<Conn>> conns;
  std::atomic<int> failed{0};
  std::string first_error;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  const std::string json = R"({"version":2,"CanAckPings":true})";
  for (int i = 0; i < n; ++i) {
    {
      std::unique_lock lock(mu);
      // With 256 in parallel, the 257th waits here until one of the earlier attempts has ended,
      // whether it succeeded or not.
      cv.wait(lock, [&] { return running < parallel; });
      ++running;
    }
    auto c = std::make_shared<Conn>(loops.Next(), ctx);
    conns.push_back(c);
    asio::co_spawn(c->io(), Open(c, o.port, json, relay),
                   [&, c](std::exception_ptr e, bool ok) {
                     if (e || !ok) {
                       // This lock has its own scope, as the mutex is taken again just below and
                       // cannot be locked twice.
                       std::lock_guard lock(mu);
                       if (failed++ == 0) first_error = c->error();
                     }
                     std::lock_guard lock(mu);
                     --running;
                     // Notified with the lock held: otherwise the last handler could still be
                     // using cv after the function had seen zero and returned.
                     cv.notify_all();
                   });
  }
  std::unique_lock lock(mu);
  // The handlers refer to locals of this function, so it must not return before each of them has
  // run.
  cv.wait(lock, [&] { return running == 0; });
  if (failed) std::fprintf(stderr, "%d connections failed, first: %s\n", failed.load(),
                           first_error.c_str());
  return conns;
}

// Sorts the samples in place and picks by index: of 200 samples, p50 is number 100 and p99 number
// 198, counted from 0. Prints nothing without samples. The lock matters because a pump that missed
// the wait in Traffic may still add its own.
void PrintLatency(Stats& st) {
  std::lock_guard lock(st.mu);
  auto& v = st.latencies_us;
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("p50_latency_us %u\n", v[v.size() / 2]);
  std::printf("p99_latency_us %u\n", v[v.size() * 99 / 100]);
}

// Busy connections: pairs sending to each other, or (echo) to themselves.
void Traffic(Loops& loops, ssl::context& ctx, const Options& o, bool relay) {
  auto conns = OpenMany(loops, ctx, o, 2 * o.pairs, relay);
  auto stats = std::make_shared<Stats>();
  Stats& st = *stats;
  for (int i = 0; i < o.pairs; ++i) {
    // Neighbours in the list form a pair; if either one failed to connect, both are left out.
    auto& a = conns[2 * i];
    auto& b = conns[2 * i + 1];
    if (!a->healthy || !b->healthy) continue;
    // Counted before the pumps start, so that the wait below cannot see zero too early.
    st.pumps += 2;
    // In echo mode a connection addresses itself, which keeps the frames the same size as the
    // relay's.
    asio::co_spawn(a->io(),
                   Pump(a, relay ? std::string(b->Key()) : std::string(a->Key()), o, stats),
                   asio::detached);
    asio::co_spawn(b->io(),
                   Pump(b, relay ? std::string(a->Key()) : std::string(b->Key()), o, stats),
                   asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  st.measuring = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  st.measuring = false;
  // The real length of the span, since a sleep may last longer than asked.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double pps = static_cast<double>(st.packets.load()) / secs;
  std::printf("busy_connections %zu\n", conns.size());
  std::printf("packets_per_second %.0f\n", pps);
  // Counts o.size per packet, without key and frame header: 100000 packets of 1200 bytes per
  // second print as 120.0.
  std::printf("megabytes_per_second %.1f\n", pps * static_cast<double>(o.size) / 1e6);
  for (auto& c : conns) c->Close();
  // Gives the pumps up to 500 times 10 ms, five seconds, to see the close and hand in their
  // samples.
  for (int i = 0; i < 500 && st.pumps.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PrintLatency(st);
}

// A mesh peer asks for the presence list; how long until all of it came.
void Watch(Loops& loops, ssl::context& ctx, const Options& o, int expected) {
  auto w = std::make_shared<Conn>(loops.Next(), ctx);
  const std::string json =
      R"({"meshKey":")" + o.mesh_key + R"(","version":2,"CanAckPings":true})";
  if (!RunOn(w->io(), Open(w, o.port, json, true))) {
    std::printf("watcher_error %s\n", w->error().c_str());
    return;
  }
  // The lambda captures nothing and takes its arguments by value, so the coroutine owns all it
  // uses across its suspensions.
  auto watch = [](std::shared_ptr<Conn> w, int expected) -> awaitable<std::pair<int, double>> {
    const auto t0 = Clock::now();
    w->Send(Frame(kWatchConns, ""));
    int seen = 0;
    // Counts presence frames without looking at whose they are. A stream that ends early gives -1
    // as the time, which is printed below as not connected.
    while (seen < expected) {
      auto f = co_await w->Read();
      if (!f) co_return std::pair{seen, -1.0};
      if (f->first == kPeerPresent) ++seen;
    }
    // Taken before the ping, so its round trip is not part of the figure.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Still connected: a ping is answered.
    w->Send(Frame(kPing, "watching"));
    for (;;) {
      auto f = co_await w->Read();
      if (!f) co_return std::pair{seen, -1.0};
      if (f->first == kPong) co_return std::pair{seen, ms};
    }
  };
  auto [seen, ms] = RunOn(w->io(), watch(w, expected));
  std::printf("watcher_presence_frames %d\n", seen);
  std::printf("watcher_expected %d\n", expected);
  std::printf("watcher_full_list_ms %.1f\n", ms);
  std::printf("watcher_connected_after %s\n", ms >= 0 ? "yes" : "no");
  w->Close();
}

// Memory and thread count of the server under a label, so that the lines from different stages can
// be told apart.
void ServerFigures(const Options& o, const char* label) {
  if (o.server_pid <= 0) return;
  std::printf("%s_rss_kib %ld\n", label, ProcField(o.server_pid, "VmRSS:"));
  std::printf("%s_threads %ld\n", label, ProcField(o.server_pid, "Threads:"));
}

int RunRelay(const Options& o) {
  Loops loops(o.threads);
  ssl::context ctx(ssl::context::tls_client);
  // Hello insists on TLS 1.3, so nothing older is offered.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
  ctx.set_verify_mode(ssl::verify_none);
  {
    // One client first, so that what the relay makes once is not counted.
    auto warm = OpenMany(loops, ctx, o, 1, true);
    // Closed, with a pause for the relay to let go of it, before the first figures are taken.
    for (auto& c : warm) c->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ServerFigures(o, "before");
  const auto t0 = Clock::now();
  auto idle = OpenMany(loops, ctx, o, o.idle, true);
  int connected = 0;
  for (auto& c : idle) {
    if (c->healthy) {
      ++connected;
      asio::co_spawn(c->io(), Idle(c), asio::detached);
    }
  }
  std::printf("idle_connected %d\n", connected);
  std::printf("idle_connect_seconds %.2f\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  // Lets the server settle, so that the work of connecting does not blur the idle figures.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ServerFigures(o, "idle");
  // Runs before the busy connections exist, so the idle clients that connected are the number to
  // expect.
  if (!o.mesh_key.empty()) Watch(loops, ctx, o, connected);
  // The idle clients stay connected during the traffic.
  Traffic(loops, ctx, o, true);
  ServerFigures(o, "after");
  for (auto& c : idle) c->Close();
  // Close is only posted; the pause lets the loops carry it out before Stop drops what is queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  loops.Stop();
  return 0;
}

int RunEcho(const Options& o) {
  Loops loops(o.threads);
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
  ctx.set_verify_mode(ssl::verify_none);
  // Bare TLS connections that only wait: what TLS alone costs the server.
  ServerFigures(o, "before");
  auto idle = OpenMany(loops, ctx, o, o.idle, false);
  int connected = 0;
  for (auto& c : idle) {
    if (c->healthy) {
      ++connected;
      asio::co_spawn(c->io(), Idle(c), asio::detached);
    }
  }
  std::printf("idle_connected %d\n", connected);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ServerFigures(o, "idle");
  // Unlike in the relay run, the idle connections are closed before the traffic begins.
  for (auto& c : idle) c->Close();
  Traffic(loops, ctx, o, false);
  loops.Stop();
  return 0;
}

// The stream lives in the coroutine, so returning closes the connection. Each read is written back
// in full before the next one, so a client that stops reading also slows down what is taken from
// it.
awaitable<void> EchoConn(ssl::stream<tcp::socket> s) {
  auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
  if (hec) co_return;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

awaitable<void> EchoAccept(tcp::acceptor& acc, ssl::context& ctx) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    if (ec) co_return;
    sock.set_option(tcp::no_delay(true));
    // The connection stays on the loop, and so on the thread, of the acceptor that took it.
    asio::co_spawn(acc.get_executor(), EchoConn(ssl::stream<tcp::socket>(std::move(sock), ctx)),
                   asio::detached);
  }
}

// One io_context and acceptor per thread on the same port, as the
// service's host runs.
int RunEchoServer(const Options& o) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain_file(o.cert);
  ctx.use_private_key_file(o.key, ssl::context::pem);
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<std::unique_ptr<tcp::acceptor>> accs;
  for (int i = 0; i < o.threads; ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    auto acc = std::make_unique<tcp::acceptor>(*iocs.back());
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), o.port);
    acc->open(ep.protocol());
    acc->set_option(tcp::acceptor::reuse_address(true));
    // Has to be set on each socket before bind, or the second acceptor could not share the port.
    // The kernel then spreads new connections over the acceptors.
    acc->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    acc->bind(ep);
    acc->listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(*iocs.back(), EchoAccept(*acc, ctx), asio::detached);
    accs.push_back(std::move(acc));
  }
  std::vector<std::thread> threads;
  for (auto& io : iocs) threads.emplace_back([p = io.get()] { p->run(); });
  // The accept loops keep their contexts busy, so the server normally runs until the process is
  // ended from outside.
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Needed before keys and nonces are made. A positive result means it was already initialized, so
  // just a negative one is a failure.
  if (sodium_init() < 0) return 1;
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument as the option's value. A missing one reads as empty, which the
    // number parsers turn into 0; --threads then becomes 1 and --size 16.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--idle") o.idle = std::atoi(next().c_str());
    else if (a == "--pairs") o.pairs = std::atoi(next().c_str());
    else if (a == "--seconds") o.seconds = std::atof(next().c_str());
    else if (a == "--size") o.size = std::max<std::size_t>(16, std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--window") o.window = std::atoi(next().c_str());
    else if (a == "--threads") o.threads = std::max(1, std::atoi(next().c_str()));
    else if (a == "--mesh-key") o.mesh_key = next();
    else if (a == "--server-pid") o.server_pid = std::atoi(next().c_str());
    else pos.push_back(a);
  }
  if (pos.size() < 2) {
    std::fprintf(stderr, "usage: see the comment at the top of load.cpp\n");
    return 2;
  }
  o.mode = pos[0];
  o.port = static_cast<std::uint16_t>(std::atoi(pos[1].c_str()));
  if (o.mode == "relay") return RunRelay(o);
  if (o.mode == "echo") return RunEcho(o);
  // Needs exactly the mode, the port and the two files; any other count ends in the message below.
  if (o.mode == "echo-server" && pos.size() == 4) {
    o.cert = pos[2];
    o.key = pos[3];
    return RunEchoServer(o);
  }
  std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
  return 2;
}
