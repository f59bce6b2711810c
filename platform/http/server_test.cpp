// The server's own behaviour over plain TCP: limits, keep-alive, HEAD,
// 100-continue, upgrades and graceful shutdown.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/error.hpp>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/core/testing/eventually.h"
#include "platform/net/conn.h"

namespace brenvix::http {
namespace {

using namespace std::chrono_literals;

// A raw loopback connection.
class Raw {
 public:
  // A failed connect is recorded, not reported, so a test can also use this class to find out that
  // a port no longer listens.
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The descriptor is -1 after Reset, and closing the old number again could hit one that another
  // thread has since been given.
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Sends a FIN but leaves the receiving side open, so the server sees the end of input while
  // answers can still be read here.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset rather than a FIN.
  void Reset() {
    // Lingering switched on with a time of zero makes close drop unsent data and send an RST.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
  // into an error instead of a SIGPIPE that would end the test process. An error ends the sending
  // silently, so a test notices it by what it then fails to read.
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `marker` has arrived (or the peer closes / 3 s pass).
  std::string ReadUntil(std::string_view marker) {
    auto end = std::chrono::steady_clock::now() + 3s;
    while (got_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (!ReadSome()) break;
    }
    std::size_t at = got_.find(marker);
    // Without the marker, whatever came is handed over and the buffer emptied, so a failed
    // expectation can print it.
    if (at == std::string::npos) return std::exchange(got_, {});
    // Bytes behind the marker stay buffered for the next call. With two pipelined answers received
    // at once, the first call returns the first answer and the next call starts at the second.
    std::string out = got_.substr(0, at + marker.size());
    got_.erase(0, at + marker.size());
    return out;
  }
  // True when the peer closes within 3 s.
  bool Closed() {
    auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll brings the loop back to its deadline check every 100 ms while the
      // connection is silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly end and a negative result an error such as a reset; both count as
      // closed. Data that arrives before that is kept for ReadUntil.
      if (n <= 0) return true;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  // True only if at least one byte was added to the buffer; a timeout, an error and the end of the
  // stream all give false.
  bool ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  // Received bytes that no ReadUntil call has returned yet.
  std::string got_;
};

// Runs one server per test on a loopback port, with Serve on a thread of its own. That thread has
// to be joined before the fixture goes, since destroying a joinable std::thread terminates the
// process; TearDown does so unless the test already has.
class ServerTest : public ::testing::Test {
 protected:
  // Sends an upgrade request on `c`, reads the 101 and waits until the
  // handler has its connection reading.
  static void UpgradeAndWaitUntilReading(Raw& c, const std::atomic<bool>& reading) {
    c.Send("GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
    // A failed ASSERT here returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_NE(c.ReadUntil("\r\n\r\n").find("101"), std::string::npos);
    ASSERT_TRUE(Eventually([&] { return reading.load(); }));
  }
  // Destroyed while still serving: Serve returns on its own thread.
  void DestroyWhileServing() {
    // Moving the thread out and resetting the server leaves TearDown nothing to stop or join. The
    // join comes after the destruction because it is the destruction that has to make Serve
    // return.
    std::thread serving = std::move(serving_);
    server_.reset();
    serving.join();
  }
  // Host and workers are fixed here whatever the test passes; an io_threads count other than 0 is
  // kept.
  void Start(ServeFunc serve, ServerOptions o = {}) {
    o.host = "127.0.0.1";
    if (o.io_threads == 0) o.io_threads = 2;
    o.workers = 2;
    server_ = std::make_unique<Server>(o, std::move(serve));
    // Listening happens before the thread starts, so the port is known and clients can connect as
    // soon as Start returns.
    ASSERT_TRUE(server_->Listen());
    // served_ is written on the serving thread without a lock, so it may be read only after that
    // thread is joined.
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    // Stop makes Serve return, which lets the join finish; the server is destroyed last because
    // the thread is still using it until then. The two checks allow for tests that have already
    // done part of this.
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  std::unique_ptr<Server> server_;
  std::thread serving_;
  // Empty until Serve has returned.
  std::optional<Status> served_;
};

// Answers with the method, the path and the body's size, so a 10-byte POST to /p gives "POST /p
// 10". A body that cannot be read gives a 413 carrying the error's message.
ServeFunc Echo() {
  return [](Exchange& ex) {
    auto body = ex.request().ReadBody();
    if (!body) {
      ex.Data(413, "text/plain", body.error().Message());
      return;
    }
    ex.Data(200, "text/plain",
            std::string(ex.request().method) + " " + ex.request().path + " " +
                std::to_string(body->size()));
  };
}

TEST_F(ServerTest, KeepAliveHeadAndConnectionClose) {
  Start(Echo());
  Raw c(server_->Port());
  ASSERT_TRUE(c.connected());
  // Both requests go out in one write, so the second is already waiting while the first is
  // answered.
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadUntil("GET /a 0");
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(first.find("Content-Length: 8"), std::string::npos);
  EXPECT_NE(first.find("Date: "), std::string::npos);
  std::string head = c.ReadUntil("\r\n\r\n");
  // "HEAD /b 0" is 9 bytes: the length is the one the body would have had, though no body is sent.
  EXPECT_NE(head.find("Content-Length: 9"), std::string::npos) << head;
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last = c.ReadUntil("GET /c 0");
  EXPECT_NE(last.find("Connection: close"), std::string::npos);
  // This read starts right behind the HEAD answer's blank line, so a body wrongly sent there would
  // show up in it.
  EXPECT_EQ(last.find("HEAD /b"), std::string::npos) << "a HEAD answer has no body";
  EXPECT_TRUE(c.Closed());
}

// Long-lived connections end up spread evenly over the I/O threads, however
// the kernel hashed them to the listeners.
TEST_F(ServerTest, ConnectionsAreSpreadEvenlyOverTheIoThreads) {
  // Handlers run on several I/O threads at once, and the map they share counts requests by the
  // thread that ran them.
  std::mutex mu;
  std::map<std::thread::id, int> served;
  Start(
      [&](Exchange& ex) {
        {
          std::lock_guard lock(mu);
          ++served[std::this_thread::get_id()];
        }
        ex.Data(200, "text/plain", "ok");
      },
      ServerOptions{.io_threads = 4});
  // The connections stay open to the end, so the spread is measured over live ones.
  std::vector<std::unique_ptr<Raw>> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(std::make_unique<Raw>(server_->Port()));
    ASSERT_TRUE(open.back()->connected());
    open.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the answer means each connection has been placed on a thread before the next one
    // is opened.
    ASSERT_NE(open.back()->ReadUntil("ok").find("200 OK"), std::string::npos);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(served.size(), 4u);
  // 32 connections over 4 threads must come to exactly 8 each, not merely about that.
  for (const auto& [thread, n] : served) EXPECT_EQ(n, 8);
}

TEST_F(ServerTest, LimitsOnHeadersBodiesAndMalformedRequests) {
  ServerOptions o;
  o.header_limit = 4096;
  o.body_limit = 10;
  Start(Echo(), o);
  {
    Raw c(server_->Port());
    // The 5000-byte value alone exceeds the 4096-byte header limit.
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n");
    EXPECT_NE(c.ReadUntil("\r\n\r\n").find("431"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  {
    Raw c(server_->Port());
    // A body of exactly the limit, 10 bytes, is accepted and leaves the connection usable for the
    // next request; 11 bytes are refused.
    c.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_NE(c.ReadUntil("POST /p 10").find("200 OK"), std::string::npos);
    c.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789X");
    // The marker is in lower case, so it does not match the reason phrase "Payload Too Large" and
    // the read goes on to the error message that Echo puts in the body.
    std::string big = c.ReadUntil("too large");
    EXPECT_NE(big.find("413"), std::string::npos) << big;
    EXPECT_NE(big.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.Closed()) << "the unread body leaves the connection unusable";
  }
  {
    Raw c(server_->Port());
    // "%zz" is not a valid percent escape, as z is no hexadecimal digit.
    c.Send("GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadUntil("\r\n\r\n").find("400 Bad Request"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  {
    Raw c(server_->Port());
    c.Send("NOT HTTP\r\n\r\n");
    EXPECT_NE(c.ReadUntil("\r\n\r\n").find("400"), std::string::npos);
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Start(Echo());
  Raw c(server_->Port());
  c.Send("PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim answer is here. A server that waited for the body
  // first would leave this read to time out.
  EXPECT_NE(c.ReadUntil("\r\n\r\n").find("100 Continue"), std::string::npos);
  c.Send("hello");
  EXPECT_NE(c.ReadUntil("PUT /u 5").find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, Http10ClientsAreNotAskedToContinue) {
  Start(Echo());
  Raw c(server_->Port());
  c.Send("PUT /u HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  c.Send("hello");
  // The read returns everything from the start of the connection, so an interim answer would be
  // part of it.
  std::string answer = c.ReadUntil("PUT /u 5");
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  EXPECT_NE(answer.find("HTTP/1.0 200 OK"), std::string::npos) << answer;
}

TEST_F(ServerTest, RequestsNamingNoOneHostAreRefused) {
  Start(Echo());
  for (std::string_view head :
       {"GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"}) {
    SCOPED_TRACE(head);
    Raw c(server_->Port());
    c.Send(head);
    // The blank line in the marker makes it match the body, not the status line, so the whole head
    // is in the answer for the checks below.
    std::string answer = c.ReadUntil("\r\n\r\n400 Bad Request");
    EXPECT_NE(answer.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(c.Closed());
  }
  // HTTP/1.0 does not require a Host header, so the same omission is accepted there.
  Raw old(server_->Port());
  old.Send("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_NE(old.ReadUntil("GET /old 0").find("HTTP/1.0 200 OK"), std::string::npos);
}

// A held answer still reaches a client that has only shut its sending
// side; a reset ends the hold early, and the answer is reported dropped.
TEST_F(ServerTest, HeldAnswersReachHalfClosedClientsAndAResetEndsTheHold) {
  // Delivery reports by request path, so each half of the test waits for its own. The lock is
  // needed because the reports are written on the server's threads and read on the test's.
  struct Outcome {
    std::mutex mu;
    std::map<std::string, Delivery> by_path;
  };
  auto outcome = std::make_shared<Outcome>();
  static constexpr auto kHold = 1500ms;
  Start([outcome](Exchange& ex) {
    ex.Data(404, "text/plain", "gone");
    // The answer is complete before the hold begins; the hold delays only its sending.
    ex.HoldUntil(std::chrono::steady_clock::now() + kHold);
    ex.OnDelivered([outcome](Exchange& e, const Delivery& d) {
      std::lock_guard lock(outcome->mu);
      outcome->by_path[e.request().path] = d;
    });
  });
  // Waits for the report on a path and copies it out under the lock; gives nullopt if none came in
  // time.
  auto delivered = [&](const std::string& path) -> std::optional<Delivery> {
    std::optional<Delivery> d;
    Eventually([&] {
      std::lock_guard lock(outcome->mu);
      if (auto it = outcome->by_path.find(path); it != outcome->by_path.end()) d = it->second;
      return d.has_value();
    });
    return d;
  };
  {
    Raw c(server_->Port());
    const auto sent = std::chrono::steady_clock::now();
    c.Send("GET /half HTTP/1.1\r\nHost: x\r\n\r\n");
    // The FIN follows right behind the request, so the server meets the end of input while it
    // still holds the answer.
    c.CloseWrite();
    std::string answer = c.ReadUntil("gone");
    EXPECT_NE(answer.find("404 Not Found"), std::string::npos) << answer;
    // With a hold of 1500 ms, an answer after 1400 ms or more passes.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kHold - 100ms) << "still held";
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << "nothing more can come";
    EXPECT_TRUE(c.Closed());
    auto d = delivered("/half");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->sent) << d->failure;
  }
  {
    Raw c(server_->Port());
    const auto sent = std::chrono::steady_clock::now();
    c.Send("GET /reset HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives the server time to read the request and start the hold; a reset that came sooner could
    // discard the request unread.
    std::this_thread::sleep_for(100ms);
    c.Reset();
    auto d = delivered("/reset");
    ASSERT_TRUE(d);
    // The clock started before the request was sent, so a report within 1500 ms cannot have waited
    // for the hold to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kHold) << "the hold ended early";
    EXPECT_FALSE(d->sent);
    EXPECT_FALSE(d->failure.empty());
  }
}

TEST_F(ServerTest, UpgradesOfHttp10OrUnreadBodiesAreRefused) {
  std::atomic<int> upgraded{0};
  ServerOptions o;
  o.body_limit = 10;
  // The handler asks for the upgrade whatever the request looks like and never reads the body, so
  // the refusals must come from the server itself.
  Start(
      [&upgraded](Exchange& ex) {
        ex.SetHeader("Upgrade", "echo");
        ex.SetStatus(101);
        ex.UpgradeAsync([&upgraded](std::shared_ptr<AsyncConn>) { ++upgraded; });
      },
      o);
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /up HTTP/1.0\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n", "400 Bad Request"},
      {"POST /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n"
       "Content-Length: 11\r\n\r\n0123456789X",
       "413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Raw raw(server_->Port());
    raw.Send(c.request);
    // Dropping the first four characters, "400 " or "413 ", leaves the reason phrase as the
    // marker.
    std::string answer = raw.ReadUntil(c.status.substr(4));
    EXPECT_NE(answer.find("HTTP/1.1 " + c.status), std::string::npos) << answer;
    EXPECT_TRUE(raw.Closed());
  }
  EXPECT_EQ(upgraded.load(), 0);
  // The same handler now gets a proper upgrade request, which shows that the refusals above were
  // due to the requests.
  Raw ok(server_->Port());
  ok.Send("GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_NE(ok.ReadUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return upgraded.load() != 0; }));
  EXPECT_EQ(upgraded.load(), 1);
}

TEST_F(ServerTest, UpgradedConnectionsBelongToTheirHandler) {
  Start([](Exchange& ex) {
    ex.SetHeader("Upgrade", "echo");
    ex.SetHeader("Connection", "Upgrade");
    ex.SetStatus(101);
    // The handler owns the connection, so it is closed when the handler returns after one
    // exchange; the test expects that close below.
    ex.Upgrade([](std::unique_ptr<Conn> conn) {
      char buf[64];
      auto n = conn->Read(buf);
      if (n) (void)conn->Write("echo:" + std::string(buf, *n));
    });
  });
  Raw c(server_->Port());
  c.Send("GET /derp HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << head;
  c.Send("ping");
  // An exact match: nothing may come between the 101 head and the handler's own bytes.
  EXPECT_EQ(c.ReadUntil("ping"), "echo:ping");
  EXPECT_TRUE(c.Closed());
  // Shutdown does not wait for taken-over connections.
  CancelFunc cancel;
  EXPECT_TRUE(server_->Shutdown(Context::Background().WithTimeout(2s, &cancel)));
}

// Both forms of a taken-over connection end with the end-of-stream error
// itself when the client closes its side, so a holder can tell a clean end
// from a failure, also through wrapping.
TEST_F(ServerTest, UpgradedConnectionsEndWithTheEndOfStreamError) {
  // Each promise can be set only once, which holds because each path is requested once.
  auto sync_end = std::make_shared<std::promise<Error>>();
  auto async_end = std::make_shared<std::promise<Error>>();
  Start([sync_end, async_end](Exchange& ex) {
    ex.SetStatus(101);
    if (ex.request().path == "/sync") {
      ex.Upgrade([sync_end](std::unique_ptr<Conn> conn) {
        char buf[16];
        // Reads until the first error, whichever it is, and hands that over for the test to judge.
        for (;;) {
          auto n = conn->Read(buf);
          if (!n) return sync_end->set_value(n.error());
        }
      });
      return;
    }
    ex.UpgradeAsync([async_end](std::shared_ptr<AsyncConn> conn) {
      auto buf = std::make_shared<std::array<char, 16>>();
      // The callback holds the connection and the buffer, which keeps both alive until the read
      // has finished.
      conn->AsyncRead(*buf, [conn, buf, async_end](Result<std::size_t> n) {
        if (!n) async_end->set_value(n.error());
      });
    });
  });
  for (const auto& [path, end] : {std::pair{"/sync", sync_end}, std::pair{"/async", async_end}}) {
    SCOPED_TRACE(path);
    Raw c(server_->Port());
    c.Send(std::string("GET ") + path +
           " HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n");
    ASSERT_NE(c.ReadUntil("\r\n\r\n").find("101"), std::string::npos);
    c.CloseWrite();
    // Taking the future this late loses nothing: a value already set stays in the shared state.
    std::future<Error> ended = end->get_future();
    // The bounded wait turns a missing end into a failure; get alone would block for good.
    ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
    const Error e = ended.get();
    EXPECT_TRUE(e.Is(net::ErrEOF())) << e.Message();
    EXPECT_TRUE(Error::Wrap("relay read", e).Is(net::ErrEOF()));
  }
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreRefusedWhileTheOthersAreServed) {
  ServerOptions o;
  o.max_connections = 2;
  Start(Echo(), o);
  // Held by pointer so that it can be closed halfway through the test while the second stays open.
  auto first = std::make_unique<Raw>(server_->Port());
  Raw second(server_->Port());
  first->Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(first->ReadUntil("GET /1 0").find("200 OK"), std::string::npos);
  // Both are in before the third comes: which of two waiting connections an
  // acceptor takes first is not ordered.
  second.Send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(second.ReadUntil("GET /2 0").find("200 OK"), std::string::npos);
  {
    Raw refused(server_->Port());
    EXPECT_TRUE(refused.Closed()) << "a third connection is closed at once";
  }
  // The refusal must not have disturbed a connection that was already in.
  second.Send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(second.ReadUntil("GET /2 0").find("200 OK"), std::string::npos);
  first.reset();  // makes room, once the server has seen it go
  // Each attempt opens a new connection. While the server still counts the old one, the attempt is
  // closed without an answer, ReadUntil returns early and the next attempt follows.
  EXPECT_TRUE(Eventually([&] {
    Raw again(server_->Port());
    again.Send("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
    return again.ReadUntil("GET /3 0").find("200 OK") != std::string::npos;
  }));
}

// Out of descriptors, a waiting client is let go at once instead of being
// left in the backlog, and serving resumes once descriptors are free. Run
// in a child process of its own: it lowers the descriptor limit.
void RunOutOfDescriptors() {
  // _Exit skips destructors. An ordinary return would destroy the joinable serving thread and
  // terminate with a different result, hiding the message.
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  ServerOptions o;
  o.host = "127.0.0.1";
  o.io_threads = 1;
  o.workers = 1;
  Server server(o, Echo());
  if (!server.Listen()) fail("listen");
  std::thread serving([&] { (void)server.Serve(); });
  {
    // One whole request is served while descriptors are plentiful, so that first-use setup is not
    // what fails later.
    Raw warm(server.Port());
    warm.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n");
    if (warm.ReadUntil("GET /warm 0").find("200 OK") == std::string::npos) fail("warm-up");
  }
  // The sanitizer's type check reads memory through a pipe the first time
  // it meets an error category, which it could not open later.
  for (const boost::system::error_category* cat :
       {&boost::system::system_category(), &boost::system::generic_category(),
        &boost::asio::error::get_misc_category(), &boost::asio::error::get_netdb_category(),
        &boost::asio::error::get_addrinfo_category()}) {
    boost::system::error_code ec(EMFILE, *cat);
    if (!ec || ec == boost::system::errc::too_many_files_open_in_system) std::fputs("", stderr);
  }
  (void)ErrContextCanceled().Message();
  std::this_thread::sleep_for(100ms);  // the warm-up connection ends on the server too
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  // Only the soft limit is lowered; a small one keeps the filling loop below short.
  r.rlim_cur = 256;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) fail("setrlimit");
  std::vector<int> filler;
  // Opens files until open fails, so the process has no descriptor left; closing the last one then
  // leaves exactly one free.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  {
    Raw waiting(server.Port());  // takes the last free descriptor
    // The kernel completes the handshake from the backlog, so connecting succeeds although the
    // server has no descriptor to accept with.
    if (!waiting.connected()) fail("connect");
    // A client left in the backlog would see neither data nor an end, and Closed would give up
    // after 3 s.
    if (!waiting.Closed()) fail("the waiting client was left in the backlog");
  }
  // The new client and the server's end of its connection each need a descriptor; 16 leaves room
  // to spare.
  for (int i = 0; i < 16; ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  {
    Raw later(server.Port());
    later.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    if (later.ReadUntil("GET /later 0").find("200 OK") == std::string::npos) {
      fail("not serving once descriptors are free");
    }
  }
  for (int fd : filler) ::close(fd);
  server.Stop();
  serving.join();
  // Status 0 is what the parent's EXPECT_EXIT looks for, and it is reached only if no step has
  // failed.
  std::_Exit(0);
}

TEST(ServerDescriptors, AcceptingOutOfDescriptorsShedsTheWaitingClient) {
  // In this style the child runs the test binary afresh instead of going on from a fork, so it
  // does not depend on threads the parent has running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunOutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

// The holder of an upgraded connection keeps it past the server: the server
// must close it and wait for the holder before its I/O contexts go, and the
// late destruction must touch none of them (AddressSanitizer sees it).
TEST_F(ServerTest, DestroyedWhileAnUpgradedConnectionIsHeldAndReading) {
  // The mutex guards the connection and the error text; the two flags are atomic so that they can
  // be checked without it.
  struct Held {
    std::mutex mu;
    std::unique_ptr<Conn> conn;
    std::atomic<bool> reading{false};
    std::atomic<bool> returned{false};
    std::optional<std::string> read_error;
  };
  auto held = std::make_shared<Held>();
  Start([held](Exchange& ex) {
    ex.SetHeader("Upgrade", "echo");
    ex.SetHeader("Connection", "Upgrade");
    ex.SetStatus(101);
    ex.Upgrade([held](std::unique_ptr<Conn> conn) {
      // Raised just before the blocking read, which ends only when the server closes the
      // connection, as the client sends nothing more.
      held->reading = true;
      char buf[64];
      auto n = conn->Read(buf);
      std::lock_guard lock(held->mu);
      if (!n) held->read_error = n.error().Message();
      // Moving the connection out lets it outlive both the handler and the server, which is the
      // case under test.
      held->conn = std::move(conn);
      held->returned = true;
    });
  });
  Raw c(server_->Port());
  ASSERT_NO_FATAL_FAILURE(UpgradeAndWaitUntilReading(c, held->reading));

  DestroyWhileServing();
  // Checked straight after the destruction, with no waiting, so it holds only if the destructor
  // itself waited.
  EXPECT_TRUE(held->returned) << "the holder was waited for";
  EXPECT_TRUE(c.Closed()) << "the upgraded connection was closed";
  {
    std::lock_guard lock(held->mu);
    ASSERT_TRUE(held->read_error);
    ASSERT_TRUE(held->conn);
    EXPECT_FALSE(held->conn->Write("late")) << "a closed connection refuses writes";
    char buf[8];
    EXPECT_FALSE(held->conn->Read(buf));
    held->conn->Close();
    held->conn.reset();  // after the server: must not touch its contexts
  }
}

// The callback form: the handler runs on the I/O thread; bytes sent right
// behind the request (with no answer written at all) reach it first; a
// timer and a deadline run there too.
TEST_F(ServerTest, AsyncUpgradeWithoutAnswerKeepsPipelinedBytes) {
  Start([](Exchange& ex) {
    ex.UpgradeAsync(
        [](std::shared_ptr<AsyncConn> conn) {
          // TakeBuffered yields what came in behind the request, here "early"; the added "|" marks
          // where the first write ends. The string is shared because it has to live until that
          // write has completed.
          auto first = std::make_shared<std::string>(conn->TakeBuffered() + "|");
          auto buf = std::make_shared<std::array<char, 64>>();
          conn->AsyncWrite(*first, [conn, first, buf](Status st) {
            if (!st) return;
            conn->AsyncRead(*buf, [conn, buf](Result<std::size_t> n) {
              if (!n) return;
              conn->AsyncWrite(std::string_view(buf->data(), *n), [conn, buf](Status) {
                // Closed by its own deadline once idle.
                conn->SetDeadline(50ms);
              });
            });
          });
        },
        /*write_answer=*/false);
  });
  Raw c(server_->Port());
  // Sent in one piece with the request, so these bytes can be read together with its head.
  c.Send("GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nearly");
  // The read returns everything up to the marker, so any HTTP head in front would break the
  // equality.
  EXPECT_EQ(c.ReadUntil("early|"), "early|") << "no HTTP answer before the new protocol";
  c.Send("late");
  EXPECT_EQ(c.ReadUntil("late"), "late");
  EXPECT_TRUE(c.Closed());
}

// An asynchronous holder keeps the connection past the server: its pending
// read is dropped unrun, and what it does after touches nothing of the
// server (AddressSanitizer sees it).
TEST_F(ServerTest, DestroyedWhileAnAsyncUpgradedConnectionIsReading) {
  struct Held {
    std::mutex mu;
    std::shared_ptr<AsyncConn> conn;
    std::atomic<bool> reading{false};
  };
  auto held = std::make_shared<Held>();
  auto buf = std::make_shared<std::array<char, 64>>();
  Start([held, buf](Exchange& ex) {
    ex.SetStatus(101);
    ex.UpgradeAsync([held, buf](std::shared_ptr<AsyncConn> conn) {
      // The callback captures the buffer so that its memory lasts as long as the read is pending.
      conn->AsyncRead(*buf, [buf](Result<std::size_t>) {});
      std::lock_guard lock(held->mu);
      held->conn = std::move(conn);
      held->reading = true;
    });
  });
  Raw c(server_->Port());
  ASSERT_NO_FATAL_FAILURE(UpgradeAndWaitUntilReading(c, held->reading));

  DestroyWhileServing();
  EXPECT_TRUE(c.Closed()) << "the upgraded connection was closed";
  std::lock_guard lock(held->mu);
  bool ran = false;
  // The server is gone by now. Writing, posting and setting a timer are all still allowed, but
  // none of their callbacks may run.
  held->conn->AsyncWrite("late", [&ran](Status) { ran = true; });
  held->conn->Post([&ran] { ran = true; });
  (void)held->conn->After(1ms, [&ran] { ran = true; });
  held->conn->Close();
  held->conn.reset();
  // Checked after the connection is released too, so dropping the callbacks must not run them
  // either.
  EXPECT_FALSE(ran);
}

// A timer's callback may hold what holds the timer (a request's time-out
// state does): when the server goes before the timer fires, or after it was
// stopped but before the stop reached the I/O thread, both are freed.
TEST_F(ServerTest, PendingTimersLetGoOfTheirCallbacksWhenTheServerGoes) {
  // The owner holds the timer and the timer's callback holds the owner. This cycle keeps both
  // alive until the callback runs or is let go.
  struct Owner {
    std::shared_ptr<Timer> timer;
  };
  std::mutex mu;
  // Weak pointers, so that the test can see whether an owner is gone without keeping it alive.
  std::vector<std::weak_ptr<Owner>> owners;
  Start([&mu, &owners](Exchange& ex) {
    for (bool stop : {false, true}) {
      auto owner = std::make_shared<Owner>();
      // An hour is far beyond the test's length, so the callback never gets to break the cycle by
      // itself.
      owner->timer = ex.runtime().After(std::chrono::hours(1), [owner] { owner->timer.reset(); });
      if (stop) owner->timer->Stop();
      std::lock_guard lock(mu);
      owners.push_back(owner);
    }
    ex.Data(200, "text/plain", "ok");
  });
  Raw c(server_->Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(c.ReadUntil("ok").find("200"), std::string::npos);
  // The full teardown is done here because the check below needs the server gone; TearDown then
  // finds nothing left to do.
  server_->Stop();
  serving_.join();
  server_.reset();
  std::lock_guard lock(mu);
  // Makes sure that both cases were recorded; with an empty list the loop below would pass without
  // checking anything.
  ASSERT_EQ(owners.size(), 2u);
  for (const auto& o : owners) EXPECT_TRUE(o.expired());
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  std::atomic<bool> release{false};
  std::atomic<bool> handling{false};
  Start([&release, &handling](Exchange& ex) {
    if (ex.request().path == "/quick") {
      ex.Data(200, "text/plain", "quick");
      return;
    }
    // The suspension leaves the request open after the handler returns, until Resume is called. It
    // is shared so that the offloaded function can be copied.
    auto hold = std::make_shared<Exchange::Suspension>(ex.Suspend());
    // Keeps the exchange alive for the offloaded function, which uses it after the handler has
    // returned.
    auto self = ex.shared_from_this();
    handling = true;
    // The wait is moved off the thread running the handler, since blocking an I/O thread would
    // also stall its other connections.
    ex.runtime().Offload([hold, self, &release] {
      while (!release) std::this_thread::sleep_for(5ms);
      // The answer is set before Resume, which lets the exchange go on to send it.
      self->Data(200, "text/plain", "done");
      hold->Resume();
    });
  });
  // Both are the server's before it shuts down: one answered and idle now,
  // one being handled.
  Raw idle(server_->Port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadUntil("quick").find("200 OK"), std::string::npos);
  Raw busy(server_->Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return handling.load(); }));

  CancelFunc cancel;
  // The slow request cannot finish until release is set, so 200 ms must run out. The idle
  // connection and the listener are closed all the same.
  Status too_short = server_->Shutdown(Context::Background().WithTimeout(200ms, &cancel));
  ASSERT_FALSE(too_short);
  EXPECT_TRUE(too_short.error().Is(ErrContextDeadlineExceeded()));
  EXPECT_TRUE(idle.Closed());
  // Each I/O thread closes its listener when it gets to it.
  EXPECT_TRUE(Eventually([&] { return !Raw(server_->Port()).connected(); }))
      << "the listener is closed";

  release = true;
  // The request that was under way still gets its full answer, now marked as the last on its
  // connection.
  std::string answer = busy.ReadUntil("done");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  // Shutdown may be called again after a timeout; with the slow request finished it now succeeds.
  EXPECT_TRUE(server_->Shutdown(Context::Background().WithTimeout(2s, &cancel)));
  // The join comes before served_ is read, as the serving thread writes it without a lock.
  serving_.join();
  ASSERT_TRUE(served_);
  // Serve reports an orderly shutdown as an error of its own, which a caller can tell from a real
  // failure.
  EXPECT_TRUE(served_->error().Is(ErrServerClosed()));
}

}  // namespace
}  // namespace brenvix::http
