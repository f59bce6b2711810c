/*
 * Checks the frame bytes that EncodeFrame makes and how FrameReader takes them apart when reads
 * are split, preceded by earlier bytes, oversized or cut short. ChunkConn takes the place of the
 * network: each reader test loads it with chunks, and a Read yields bytes of the front chunk
 * alone, so the tests decide where the reads break. Once the chunks run out it reports the end of
 * the stream.
 */
#include "platform/derp/frame.h"

#include <gtest/gtest.h>

#include <deque>

namespace brenvix::derp {
namespace {

// Hands out prepared chunks, then the end of the stream.
class ChunkConn : public net::Conn {
 public:
  explicit ChunkConn(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    ++reads;
    if (chunks_.empty()) return Fail(net::ErrEOF());
    std::string& c = chunks_.front();
    // A chunk longer than buf is handed out over several reads; two chunks are never joined in
    // one.
    const std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  Status Write(std::string_view) override { return {}; }
  Status SetDeadline(TimePoint) override { return {}; }
  void Close() override {}
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
};

TEST(Frame, EncodesTypeLengthAndPayload) {
  EXPECT_EQ(EncodeFrame(FrameType::kPing, "12345678"),
            std::string("\x12\x00\x00\x00\x08", 5) + "12345678");
  EXPECT_EQ(EncodeFrame(FrameType::kWatchConns, ""), std::string("\x10\x00\x00\x00\x00", 5));
}

TEST(Frame, ReadsEveryTypeAcrossSplitReads) {
  const std::string key(32, 'k');
  const std::vector<std::pair<FrameType, std::string>> frames = {
      {FrameType::kServerKey, std::string(kMagic) + key},
      {FrameType::kClientInfo, key + "sealed"},
      {FrameType::kServerInfo, "sealed"},
      {FrameType::kSendPacket, key + "packet"},
      {FrameType::kRecvPacket, key + "packet"},
      {FrameType::kForwardPacket, key + key + "packet"},
      {FrameType::kKeepAlive, ""},
      {FrameType::kWatchConns, ""},
      {FrameType::kPeerPresent, key},
      {FrameType::kPeerGone, key},
      {FrameType::kPing, "12345678"},
      {FrameType::kPong, "12345678"},
  };
  std::string all;
  for (const auto& [t, p] : frames) all += EncodeFrame(t, p);
  // One byte per read: headers and payloads arrive in pieces.
  std::deque<std::string> chunks;
  for (char c : all) chunks.emplace_back(1, c);
  ChunkConn conn(std::move(chunks));
  FrameReader r(conn);
  for (const auto& [t, p] : frames) {
    auto f = r.Next();
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->type, t);
    EXPECT_EQ(f->payload, p);
  }
  auto end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(net::ErrEOF()));
}

TEST(Frame, BytesBeforeTheReaderCountFirst) {
  const std::string a = EncodeFrame(FrameType::kPing, "aaaaaaaa");
  const std::string b = EncodeFrame(FrameType::kPong, "bbbbbbbb");
  ChunkConn conn({b});
  FrameReader r(conn, a);
  EXPECT_EQ(r.Next()->payload, "aaaaaaaa");
  EXPECT_EQ(r.Next()->payload, "bbbbbbbb");
}

TEST(Frame, OversizedLengthFailsBeforeReadingThePayload) {
  // A header claiming 2 GiB: refused from the header alone.
  ChunkConn conn({std::string("\x04\x80\x00\x00\x00", 5), std::string(100, 'x')});
  FrameReader r(conn);
  auto f = r.Next();
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("exceeds the limit"), std::string::npos);
  // FrameReader got the 5 header bytes in one read and stopped at 0x80000000 > 1 MiB, without
  // asking for the second chunk.
  EXPECT_EQ(conn.reads, 1);

  ChunkConn small({EncodeFrame(FrameType::kClientInfo, std::string(65, 'x'))});
  FrameReader r2(small);
  // 65 bytes are well below the default limit; it is the 64 passed here that refuses them.
  EXPECT_FALSE(r2.Next(64));
}

TEST(Frame, TruncatedFrameIsAnError) {
  // The first input ends inside the header, after 2 of 5 bytes; the second announces 16 payload
  // bytes and brings 5.
  for (const std::string& cut : {std::string("\x04\x00", 2), std::string("\x04\x00\x00\x00\x10", 5) + "short"}) {
    ChunkConn conn({cut});
    FrameReader r(conn);
    auto f = r.Next();
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(net::ErrEOF()));
  }
}

}  // namespace
}  // namespace brenvix::derp
