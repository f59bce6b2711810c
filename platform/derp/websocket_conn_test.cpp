// The WebSocket layer over a scripted connection: the stream whatever the
// framing, what a client that never reads or sends empty frames makes it
// hold, the answers to closes and protocol errors, and that nothing of a
// connection stays behind however it ends.
#include "platform/derp/websocket_conn.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/derp/testing/heap_bytes.h"
#include "platform/derp/testing/scripted_conn.h"
#include "platform/derp/testing/wire_frames.h"

namespace brenvix::derp {
namespace {

using testing::ClientWsFrame;
using testing::ScriptedConn;
using testing::ScriptedLoop;
using testing::WsFrame;
using testing::WsFrameOptions;
using namespace websocket;

// The layer's user, as the relay's session: it keeps one read going and
// keeps what arrives. Its callbacks hold it, as the session's do.
struct Reader : std::enable_shared_from_this<Reader> {
  std::shared_ptr<http::AsyncConn> conn;
  std::vector<char> buf = std::vector<char>(64 << 10);
  std::string got;
  std::optional<Error> failed;
  bool reading = false;
  int zero_reads = 0;

  void ReadOn() {
    reading = true;
    conn->AsyncRead(buf, [self = shared_from_this()](Result<std::size_t> n) {
      self->reading = false;
      if (!n) {
        self->failed = n.error();
        return;
      }
      if (*n == 0) ++self->zero_reads;
      self->got.append(self->buf.data(), *n);
      self->ReadOn();
    });
  }
};

struct Fixture {
  ScriptedLoop loop;
  std::shared_ptr<ScriptedConn> inner = std::make_shared<ScriptedConn>(loop);
  std::shared_ptr<Reader> reader = std::make_shared<Reader>();

  Fixture() { reader->conn = NewWebSocketConn(inner); }
  ~Fixture() {
    if (inner) inner->Reset();
    loop.Run();
  }

  // Every frame the layer wrote so far.
  std::vector<WsFrame> Written() {
    std::string w = inner->TakeWritten();
    auto frames = testing::TakeServerWsFrames(w);
    EXPECT_TRUE(frames) << "the layer wrote an invalid frame";
    EXPECT_TRUE(w.empty()) << "the layer wrote part of a frame";
    return frames ? *frames : std::vector<WsFrame>{};
  }
};

std::string PingData(std::uint64_t n) {
  std::string p(8, '\0');
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(n >> (8 * i));
  return p;
}
std::string Ping(std::uint64_t n) { return ClientWsFrame(kPing, PingData(n)); }

TEST(WebSocketConn, StreamIsTheSameWhateverTheFraming) {
  // Messages of every length form, in fragments, with control frames
  // between them.
  std::string stream, wire;
  std::size_t seed = 1;
  for (std::size_t len : {0u, 1u, 125u, 126u, 4095u, 4096u, 65535u, 65536u, 70001u}) {
    std::string msg(len, '\0');
    for (auto& c : msg) c = static_cast<char>(seed = seed * 1103515245 + 12345);
    stream += msg;
    const std::size_t cut = len / 3;
    wire += ClientWsFrame(kBinary, std::string_view(msg).substr(0, cut), {.fin = false});
    wire += ClientWsFrame(kPong, "unasked");
    wire += ClientWsFrame(kContinuation, std::string_view(msg).substr(cut, cut), {.fin = false});
    wire += Ping(len);
    wire += ClientWsFrame(kContinuation, std::string_view(msg).substr(2 * cut));
  }
  for (std::size_t piece : {1u, 7u, 4097u, 1u << 20}) {
    SCOPED_TRACE(piece);
    Fixture f;
    f.reader->ReadOn();
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      f.inner->Feed(std::string_view(wire).substr(at, piece));
      f.loop.Run();
    }
    EXPECT_EQ(f.reader->got.size(), stream.size());
    EXPECT_TRUE(f.reader->got == stream);
    EXPECT_EQ(f.reader->zero_reads, 0);
    EXPECT_FALSE(f.reader->failed);
    // Pings are answered with their payload; the last one always.
    const auto out = f.Written();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().opcode, kPong);
    EXPECT_EQ(out.back().payload, PingData(70001));
    EXPECT_LE(f.inner->largest_read(), 64u << 10);
  }
}

// A client that sends pings and reads nothing gets one pong at a time: the
// newest ping's answer waits behind the write in flight, and the layer
// reads nothing more until that write is done.
TEST(WebSocketConn, PingsNeverReadHoldOnePongAndStopTheReading) {
  Fixture f;
  f.inner->HoldWrites(true);
  f.reader->ReadOn();
  const std::size_t heap_before = testing::HeapBytes();
  std::uint64_t sent = 0, last = 0;
  // The client sends while the layer reads, as TCP lets it.
  for (int round = 0; round < 1000 && f.inner->read_pending(); ++round) {
    std::string more;
    for (int i = 0; i < 1000; ++i) more += Ping(last = ++sent);
    f.inner->Feed(more);
    f.loop.Run();
  }
  EXPECT_FALSE(f.inner->read_pending()) << "still reading after " << sent << " pings";
  EXPECT_LT(sent, 10'000u);
  EXPECT_LT(testing::HeapBytes() - std::min(testing::HeapBytes(), heap_before), 64u << 10);
  EXPECT_EQ(f.inner->writes_held(), 1u);

  // Once the client reads: the first pong, then one for each batch of
  // pings read meanwhile, the newest of them; and the reading goes on.
  f.inner->HoldWrites(false);
  f.loop.Run();
  auto out = f.Written();
  ASSERT_FALSE(out.empty());
  EXPECT_LT(out.size(), 20u);
  for (const auto& fr : out) EXPECT_EQ(fr.opcode, kPong);
  EXPECT_EQ(out.front().payload, PingData(1));
  EXPECT_EQ(out.back().payload, PingData(last));
  EXPECT_TRUE(f.inner->read_pending());
  f.inner->Feed(ClientWsFrame(kBinary, "still here"));
  f.loop.Run();
  EXPECT_EQ(f.reader->got, "still here");
}

// Data is read on while the user's own write is stuck: only the layer's
// control answers stop it.
TEST(WebSocketConn, AStuckUserWriteDoesNotStopTheReading) {
  Fixture f;
  f.inner->HoldWrites(true);
  f.reader->ReadOn();
  bool wrote = false;
  f.reader->conn->AsyncWrite("out", [&](Status st) { wrote = static_cast<bool>(st); });
  for (int i = 0; i < 100; ++i) f.inner->Feed(ClientWsFrame(kBinary, std::string(1000, 'd')));
  f.loop.Run();
  EXPECT_EQ(f.reader->got.size(), 100'000u);
  EXPECT_FALSE(wrote);
  f.inner->HoldWrites(false);
  f.loop.Run();
  EXPECT_TRUE(wrote);
}

TEST(WebSocketConn, EmptyFramesCostNothing) {
  Fixture f;
  f.reader->ReadOn();
  std::string chunk;
  while (chunk.size() < (64u << 10)) {
    chunk += ClientWsFrame(kBinary, "");
    chunk += ClientWsFrame(kBinary, "", {.fin = false});
    chunk += ClientWsFrame(kContinuation, "");
  }
  f.inner->Feed(chunk);
  f.loop.Run();
  const std::size_t heap_before = testing::HeapBytes();
  for (int i = 0; i < 256; ++i) {  // 16 MiB
    f.inner->Feed(chunk);
    f.loop.Run();
  }
  EXPECT_LT(testing::HeapBytes() - std::min(testing::HeapBytes(), heap_before), 64u << 10);
  EXPECT_LE(f.inner->largest_read(), 64u << 10);
  EXPECT_EQ(f.reader->got, "");
  EXPECT_EQ(f.reader->zero_reads, 0);
  f.inner->Feed(ClientWsFrame(kBinary, "x"));
  f.loop.Run();
  EXPECT_EQ(f.reader->got, "x");
}

std::string Code(unsigned c) { return {static_cast<char>(c >> 8), static_cast<char>(c & 0xff)}; }

// What the layer answers to a close or a frame it refuses: the close frame
// it writes, and whether its user's read ends cleanly (EOF) or with an error.
TEST(WebSocketConn, ClosesAndProtocolErrors) {
  struct Case {
    std::string name;
    std::string wire;
    std::string answer;  // the close frame's payload
    bool clean;
  };
  const std::string protocol_error = Code(kProtocolError);
  const std::vector<Case> cases = {
      {"normal close echoed", ClientWsFrame(kClose, Code(1000) + "bye"), Code(1000), true},
      {"close without a code", ClientWsFrame(kClose, ""), "", true},
      {"registered code echoed", ClientWsFrame(kClose, Code(1011)), Code(1011), true},
      {"private-use code echoed", ClientWsFrame(kClose, Code(4999)), Code(4999), true},
      {"UTF-8 reason", ClientWsFrame(kClose, Code(1001) + "\xc3\xa9t\xc3\xa9"), Code(1001), true},
      {"code 999", ClientWsFrame(kClose, Code(999)), protocol_error, false},
      {"code 1004", ClientWsFrame(kClose, Code(1004)), protocol_error, false},
      {"code 1005", ClientWsFrame(kClose, Code(1005)), protocol_error, false},
      {"code 1006", ClientWsFrame(kClose, Code(1006)), protocol_error, false},
      {"code 1015", ClientWsFrame(kClose, Code(1015)), protocol_error, false},
      {"code 2999", ClientWsFrame(kClose, Code(2999)), protocol_error, false},
      {"code 5000", ClientWsFrame(kClose, Code(5000)), protocol_error, false},
      {"one byte", ClientWsFrame(kClose, "\x03"), protocol_error, false},
      {"invalid UTF-8", ClientWsFrame(kClose, Code(1000) + "\xff"), protocol_error, false},
      {"overlong UTF-8", ClientWsFrame(kClose, Code(1000) + "\xc0\xaf"), protocol_error, false},
      {"surrogate", ClientWsFrame(kClose, Code(1000) + "\xed\xa0\x80"), protocol_error, false},
      {"cut UTF-8", ClientWsFrame(kClose, Code(1000) + "\xe2\x82"), protocol_error, false},
      {"text message", ClientWsFrame(kText, "hi"), Code(kUnsupportedData), false},
      {"unmasked", ClientWsFrame(kBinary, "x", {.masked = false}), protocol_error, false},
      {"reserved bit", ClientWsFrame(kBinary, "x", {.reserved = 0x40}), protocol_error, false},
      {"fragmented ping", ClientWsFrame(kPing, "x", {.fin = false}), protocol_error, false},
      {"long ping", ClientWsFrame(kPing, std::string(126, 'p')), protocol_error, false},
      {"continuation first", ClientWsFrame(kContinuation, "x"), protocol_error, false},
      {"binary inside a message",
       ClientWsFrame(kBinary, "a", {.fin = false}) + ClientWsFrame(kBinary, "b"), protocol_error,
       false},
      {"unknown opcode", ClientWsFrame(0x3, "x"), protocol_error, false},
      {"length over 2^63", std::string("\x82\xff\x80\0\0\0\0\0\0\0\1\2\3\4", 14), protocol_error,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.reader->ReadOn();
    f.inner->Feed(c.wire);
    f.loop.Run();
    const auto out = f.Written();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().opcode, kClose);
    EXPECT_EQ(out.back().payload, c.answer);
    EXPECT_TRUE(f.inner->closed());
    ASSERT_TRUE(f.reader->failed);
    EXPECT_EQ(f.reader->failed->Is(net::ErrEOF()), c.clean) << f.reader->failed->Message();
    // Nothing is written after the close.
    bool failed_write = false;
    f.reader->conn->AsyncWrite("late", [&](Status st) { failed_write = !st; });
    f.loop.Run();
    EXPECT_TRUE(failed_write);
    EXPECT_TRUE(f.Written().empty());
  }
  EXPECT_TRUE(ValidCloseCode(1000) && ValidCloseCode(1014) && ValidCloseCode(3000));
  EXPECT_FALSE(ValidCloseCode(0) || ValidCloseCode(1016) || ValidCloseCode(65535));
}

// A user write and a read both waiting behind a pong the client does not
// read, when the connection then ends: by a reset (every callback runs with
// the failure), or with its pending callbacks dropped unrun (a server that
// stops). Either way nothing of it stays: no callback keeps its user alive.
TEST(WebSocketConn, NothingStaysBehindHoweverTheConnectionEnds) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "callbacks dropped");
    std::weak_ptr<Reader> weak_reader;
    std::weak_ptr<ScriptedConn> weak_inner;
    int write_failures = 0;
    {
      Fixture f;
      f.inner->HoldWrites(true);
      f.reader->ReadOn();
      f.inner->Feed(Ping(1));  // its pong is the write in flight
      f.loop.Run();
      f.reader->conn->AsyncWrite(
          "hello", [&write_failures, keep = f.reader](Status st) { write_failures += !st; });
      f.inner->Feed(Ping(2));  // its pong waits: the read waits too
      f.loop.Run();
      EXPECT_FALSE(f.inner->read_pending());
      EXPECT_TRUE(f.reader->reading);
      if (reset) {
        f.inner->Reset();
        f.loop.Run();
        EXPECT_EQ(write_failures, 1);
        EXPECT_TRUE(f.reader->failed);
      } else {
        f.inner->DropPending();
        f.loop.Run();
      }
      weak_reader = f.reader;
      weak_inner = f.inner;
      f.reader.reset();
      f.inner.reset();
    }
    EXPECT_TRUE(weak_reader.expired());
    EXPECT_TRUE(weak_inner.expired());
  }
}

// Closing while a write is stuck: the connection goes within the grace
// period, and the callbacks waiting run.
TEST(WebSocketConn, CloseEndsAStuckWrite) {
  Fixture f;
  f.inner->HoldWrites(true);
  f.reader->ReadOn();
  std::optional<Status> wrote;
  f.reader->conn->AsyncWrite("stuck", [&](Status st) { wrote = st; });
  f.loop.Run();
  f.reader->conn->Close();
  f.loop.Run();
  EXPECT_FALSE(f.inner->closed());
  f.loop.Advance(std::chrono::seconds(2));
  f.loop.Run();
  EXPECT_TRUE(f.inner->closed());
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_TRUE(f.reader->failed);
}

}  // namespace
}  // namespace brenvix::derp
