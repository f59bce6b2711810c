// What a client's send queue hands its writer: the first frame alone, the
// newest packets when it overflows, one pong, and one notice per key in
// the order of their latest change.
#include "platform/derp/send_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenvix::derp {
namespace {

NodePublic Key(char c) { return *NodePublic::FromRaw(std::string(kKeyLen, c)); }

std::vector<std::string> Frames(const std::string& batch) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < batch.size();) {
    const auto* h = reinterpret_cast<const unsigned char*>(batch.data() + at);
    const std::size_t len =
        std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 | std::size_t(h[3]) << 8 | h[4];
    out.push_back(batch.substr(at, 5 + len));
    at += 5 + len;
  }
  return out;
}

// The frames of everything waiting, one batch at a time.
std::vector<std::string> Drain(SendQueue& q) {
  std::vector<std::string> out;
  while (!q.empty()) {
    std::string batch;
    q.TakeBatch(batch, 1 << 20);
    for (auto& f : Frames(batch)) out.push_back(std::move(f));
  }
  return out;
}

TEST(SendQueue, FirstFrameGoesAloneBeforeEverything) {
  SendQueue q(4);
  q.PutPacket(EncodeFrame(FrameType::kRecvPacket, "p"));
  q.PutKeepAlive();
  q.SetFirst(EncodeFrame(FrameType::kServerInfo, "info"));
  std::string batch;
  q.TakeBatch(batch, 1 << 20);
  EXPECT_EQ(batch, EncodeFrame(FrameType::kServerInfo, "info"));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{EncodeFrame(FrameType::kKeepAlive, ""),
                                                EncodeFrame(FrameType::kRecvPacket, "p")}));
}

TEST(SendQueue, FullPacketQueueDropsTheOldest) {
  SendQueue q(3);
  std::vector<bool> kept;
  for (char c : std::string("abcde")) kept.push_back(q.PutPacket(std::string(1, c)));
  EXPECT_EQ(kept, (std::vector<bool>{true, true, true, false, false}));
  std::string batch;
  q.TakeBatch(batch, 1 << 20);
  EXPECT_EQ(batch, "cde");
}

TEST(SendQueue, OnlyOnePongWaits) {
  SendQueue q(3);
  EXPECT_TRUE(q.PutPong("first"));
  EXPECT_FALSE(q.PutPong("second"));
  std::string batch;
  q.TakeBatch(batch, 1 << 20);
  EXPECT_EQ(batch, "first");
  EXPECT_TRUE(q.PutPong("third"));
}

// A key that comes and goes while its notices wait is reported once, in
// its latest state, at the place of that latest change.
TEST(SendQueue, LaterStateOfAKeyReplacesTheWaitingOne) {
  SendQueue q(3);
  const std::string a_here = EncodeFrame(FrameType::kPeerPresent, "A here");
  const std::string a_gone = EncodeFrame(FrameType::kPeerGone, "A gone");
  const std::string a_back = EncodeFrame(FrameType::kPeerPresent, "A back");
  const std::string b_here = EncodeFrame(FrameType::kPeerPresent, "B here");
  q.PutPresence(Key('a'), a_here);
  q.PutPresence(Key('b'), b_here);
  q.PutPresence(Key('a'), a_gone);
  EXPECT_EQ(q.presence_size(), 2u);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{b_here, a_gone}));

  q.PutPresence(Key('a'), a_gone);
  q.PutPresence(Key('a'), a_back);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{a_back}));
}

// A long notice list is taken in bounded batches, and packets are not held
// back behind it.
TEST(SendQueue, BatchesAreBoundedAndPacketsInterleave) {
  SendQueue q(8);
  for (int i = 0; i < 1000; ++i) {
    std::string raw(kKeyLen, '\0');
    raw[0] = static_cast<char>(i & 0xff);
    raw[1] = static_cast<char>(i >> 8);
    q.PutPresence(*NodePublic::FromRaw(raw), EncodeFrame(FrameType::kPeerPresent, raw));
  }
  q.PutPacket(EncodeFrame(FrameType::kRecvPacket, "urgent"));
  std::string batch;
  q.TakeBatch(batch, 4096);
  EXPECT_LT(batch.size(), 4096u + 64);
  const auto first = Frames(batch);
  EXPECT_EQ(first[0], EncodeFrame(FrameType::kRecvPacket, "urgent"));
  EXPECT_EQ(first.size() - 1 + Drain(q).size(), 1000u);
}

}  // namespace
}  // namespace brenvix::derp
