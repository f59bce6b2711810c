// The relay protocol inside WebSocket messages: the handshake, a relay
// handshake split across fragments, pings, and what falls through to the
// plain upgrade.
#include "platform/derp/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/core/testing/eventually.h"
#include "platform/derp/testing/test_relay.h"
#include "platform/net/socket_conn.h"

namespace brenvix::derp {
namespace {

using namespace std::chrono_literals;

// The plain handler sits inside the WebSocket one, so an upgrade that does not qualify still gets
// an HTTP answer, the 426 of the last test.
http::HandlerFunc WSMux(const std::shared_ptr<Server>& s) {
  return ExactPathMux({{"/derp", AddWebSocketSupport(s, Handler(s))}});
}

// A minimal WebSocket client over a raw socket.
class WSClient {
 public:
  // One absolute deadline, ten seconds from here, covers the whole session, so a silent relay
  // fails the test instead of hanging it.
  explicit WSClient(std::uint16_t port) {
    auto c = net::DialTCP("127.0.0.1", port, 5s);
    EXPECT_TRUE(c) << c.error().Message();
    if (c) conn_ = std::move(*c);
    (void)conn_->SetDeadline(std::chrono::system_clock::now() + 10s);
  }

  // The status line and headers of the answer to an upgrade request.
  std::string Handshake(std::string_view protocol,
                        std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==") {
    std::string req =
        "GET /derp HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    // An empty key still sends the header, with no value, while an empty protocol leaves its
    // header out.
    req += fmt::format("Sec-WebSocket-Key: {}\r\n", key);
    if (!protocol.empty()) req += fmt::format("Sec-WebSocket-Protocol: {}\r\n", protocol);
    req += "\r\n";
    EXPECT_TRUE(conn_->Write(req));
    std::string head;
    // Reading byte by byte stops exactly at the blank line. A larger read could swallow the start
    // of the relay's first frame, which Receive needs.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      auto n = conn_->Read(std::span<char>(&c, 1));
      if (!n || *n == 0) break;
      head.push_back(c);
    }
    return head;
  }

  // Sends one masked frame, as RFC 6455 requires of clients. The payload must stay below 65536
  // bytes, since the 64-bit length form is not written.
  void Send(unsigned char opcode, std::string_view payload, bool fin = true) {
    std::string f;
    // The top bit marks the final fragment: a ping goes out as 0x89, an unfinished binary message
    // as 0x02.
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      // 126 announces a 16-bit big-endian length: 300 bytes give 0xFE 0x01 0x2C.
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i & 3]);
    EXPECT_TRUE(conn_->Write(f));
  }

  struct Message {
    int opcode = -1;
    std::string payload;
  };
  // Reads one frame and ignores its final bit, so a fragment would count as a message. A short
  // read leaves the opcode at -1, which no frame can carry.
  Message Receive() {
    unsigned char h[2];
    if (!Full(h, 2)) return {};
    Message m{h[0] & 0x0f, {}};
    EXPECT_EQ(h[1] & 0x80, 0) << "server frames are not masked";
    std::size_t len = h[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      const std::size_t n = len == 126 ? 2 : 8;
      if (!Full(ext, n)) return {};
      len = 0;
      // Big-endian: 0x01 0x2C gives 1, then 1 * 256 + 44 = 300.
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    m.payload.resize(len);
    if (!Full(reinterpret_cast<unsigned char*>(m.payload.data()), len)) return {};
    return m;
  }

 private:
  // A read may return less than asked, so this loops until n bytes are in. Zero bytes succeed
  // without a read, which lets empty payloads through.
  bool Full(unsigned char* p, std::size_t n) {
    while (n > 0) {
      auto got = conn_->Read(std::span<char>(reinterpret_cast<char*>(p), n));
      if (!got || *got == 0) return false;
      p += *got;
      n -= *got;
    }
    return true;
  }

  std::unique_ptr<net::SocketConn> conn_;
};

TEST(WebSocket, AcceptValue) {
  // The worked example of RFC 6455 section 1.3.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, RelaysAClientOverBinaryMessages) {
  auto s = Server::NewServer(NodePrivate::Generate(), {});
  testing::TestRelay ws(s, WSMux(s));
  WSClient c(ws.port());
  // The client offers two subprotocols; the answer must name only the one the relay speaks.
  const std::string head = c.Handshake("chat, derp");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // Header names are case-insensitive; the server writes them canonically.
  EXPECT_NE(head.find("\r\nSec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nSec-Websocket-Protocol: derp\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << head;

  // The relay speaks first: its key frame, in one binary message.
  auto m = c.Receive();
  ASSERT_EQ(m.opcode, 0x2);
  // Five header bytes, the type first, come before the magic, and the raw public key fills the
  // rest.
  ASSERT_EQ(m.payload.size(), 5 + kMagic.size() + kKeyLen);
  EXPECT_EQ(m.payload[0], static_cast<char>(FrameType::kServerKey));
  EXPECT_EQ(m.payload.substr(5 + kMagic.size()), s->PublicKey().Raw());

  // The client's info frame, split over a binary fragment and a
  // continuation with a ping between them.
  const NodePrivate me = NodePrivate::Generate();
  auto sealed = SealBox(EncodeClientInfo({}), s->PublicKey(), me);
  ASSERT_TRUE(sealed);
  const std::string info =
      EncodeFrame(FrameType::kClientInfo, std::string(me.Public().Raw()) + *sealed);
  // Seven bytes cut the frame two bytes past its five-byte header, inside the public key, so the
  // relay must join the fragments to read it.
  c.Send(0x2, std::string_view(info).substr(0, 7), /*fin=*/false);
  c.Send(0x9, "hi");
  c.Send(0x0, std::string_view(info).substr(7));
  // The pong comes first, because the info frame is complete only with the continuation sent after
  // the ping.
  m = c.Receive();
  EXPECT_EQ(m.opcode, 0xA);
  EXPECT_EQ(m.payload, "hi");
  m = c.Receive();
  ASSERT_EQ(m.opcode, 0x2);
  ASSERT_FALSE(m.payload.empty());
  EXPECT_EQ(m.payload[0], static_cast<char>(FrameType::kServerInfo));

  // This ping belongs to the relay protocol and travels as binary data, unlike the WebSocket ping
  // above.
  c.Send(0x2, EncodeFrame(FrameType::kPing, "12345678"));
  m = c.Receive();
  ASSERT_EQ(m.opcode, 0x2);
  EXPECT_EQ(m.payload, EncodeFrame(FrameType::kPong, "12345678"));
  EXPECT_EQ(s->ClientCount(), 1u);

  // A close ends the session.
  c.Send(0x8, std::string("\x03\xe8", 2));
  m = c.Receive();
  EXPECT_EQ(m.opcode, 0x8);
  // The close reply may arrive before the relay has dropped the client, so the count is polled.
  EXPECT_TRUE(brenvix::Eventually([&] { return s->ClientCount() == 0; }));
  EXPECT_EQ(s->ClientCount(), 0u);
}

TEST(WebSocket, TextMessageEndsTheStream) {
  auto s = Server::NewServer(NodePrivate::Generate(), {});
  testing::TestRelay ws(s, WSMux(s));
  WSClient c(ws.port());
  ASSERT_TRUE(c.Handshake("derp").starts_with("HTTP/1.1 101"));
  // The key frame must be taken off first, or the next Receive would return it instead of the
  // close.
  ASSERT_EQ(c.Receive().opcode, 0x2);
  c.Send(0x1, "hello");
  const auto m = c.Receive();
  EXPECT_EQ(m.opcode, 0x8);
  EXPECT_EQ(m.payload, std::string("\x03\xeb", 2));  // 1003
  EXPECT_EQ(s->ClientCount(), 0u);
}

TEST(WebSocket, WithoutTheDerpSubprotocolTheUpgradeIsNotAWebSocket) {
  auto s = Server::NewServer(NodePrivate::Generate(), {});
  testing::TestRelay ws(s, WSMux(s));
  // No protocol, another one, a longer name and another case: only an exact match counts.
  for (const char* protocol : {"", "chat", "derpy", "DERP"}) {
    WSClient c(ws.port());
    EXPECT_TRUE(c.Handshake(protocol).starts_with("HTTP/1.1 426")) << protocol;
  }
  // Here the subprotocol matches, so the empty key is what gets the request refused, with 400
  // rather than 426.
  WSClient bad(ws.port());
  EXPECT_TRUE(bad.Handshake("derp", "").starts_with("HTTP/1.1 400"));
}

}  // namespace
}  // namespace brenvix::derp
