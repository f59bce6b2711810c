// The relay's sessions over scripted connections: a burst reaches a
// receiver that keeps up whole, and only one that falls behind loses
// packets; drops are counted by reason; a key connected again keeps its
// older connections; ClosePeer is for mesh peers; and a WebSocket client
// that pings, pauses and resets leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/derp/server.h"
#include "platform/derp/testing/scripted_relay.h"

namespace brenvix::derp {
namespace {

using testing::RelayFrame;
using testing::ScriptedRelay;
using Peer = ScriptedRelay::Peer;

constexpr std::size_t kPacketSize = 1312;  // an overlay datagram
const std::string kMeshKey(64, 'a');

std::string Packet(std::uint32_t seq, std::size_t size = kPacketSize) {
  std::string p(size, 'p');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(seq >> (8 * i));
  return p;
}

// `n` packets from `from` to `to`, back to back in one write.
void Burst(ScriptedRelay& r, Peer& from, const Peer& to, std::uint32_t first, std::size_t n,
           std::size_t size = kPacketSize) {
  std::string stream;
  for (std::uint32_t i = 0; i < n; ++i) {
    stream += testing::RelayFrameBytes(
        0x04, std::string(to.key.Public().Raw()) + Packet(first + i, size));
  }
  r.Send(from, stream);
}

std::vector<std::string> Expected(std::uint32_t first, std::size_t n) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(Packet(first + i));
  return out;
}

TEST(RelaySession, BurstsReachAReceiverThatKeepsUpWhole) {
  for (const bool ws : {false, true}) {
    for (const std::size_t n : {48u, 128u, 512u, 2000u}) {
      SCOPED_TRACE(::testing::Message() << (ws ? "websocket " : "plain ") << n);
      ScriptedRelay r(ws);
      Peer& a = r.Connect();
      Peer& b = r.Connect();
      Burst(r, a, b, 0, n);
      r.loop.Run();
      EXPECT_EQ(ScriptedRelay::PacketsFrom(r.Take(b), a), Expected(0, n));
      EXPECT_EQ(r.server->Stats().TotalDrops(), 0u) << FormatDrops(r.server->Stats());
      EXPECT_FALSE(b.bad_output);
    }
  }
}

// A receiver that writes nothing out holds up its senders once, for the
// room wait, and then loses its oldest packets; once it has caught up, a
// burst reaches it whole again. Other receivers are not held up beyond it.
TEST(RelaySession, OnlyAReceiverThatFellBehindLosesPackets) {
  ScriptedRelay r;
  Peer& a = r.Connect();
  Peer& b = r.Connect();
  Peer& c = r.Connect();
  b.conn->HoldWrites(true);
  Burst(r, a, b, 0, 512);
  r.SendPacket(a, c, "after the burst");
  r.loop.Run();
  EXPECT_TRUE(ScriptedRelay::PacketsFrom(r.Take(c), a).empty()) << "the sender did not wait";
  r.loop.Advance(kRoomWait);
  r.loop.Run();
  EXPECT_EQ(ScriptedRelay::PacketsFrom(r.Take(c), a), std::vector<std::string>{"after the burst"});
  // More for b now costs no wait: it has fallen behind.
  Burst(r, a, b, 512, 64);
  r.SendPacket(a, c, "no wait");
  r.loop.Run();
  EXPECT_EQ(ScriptedRelay::PacketsFrom(r.Take(c), a), std::vector<std::string>{"no wait"});

  b.conn->HoldWrites(false);
  r.loop.Run();
  const auto got = ScriptedRelay::PacketsFrom(r.Take(b), a);
  const auto stats = r.server->Stats();
  // What was in flight, then the newest that fit in its queue.
  ASSERT_GE(got.size(), kPerClientSendQueueDepth);
  EXPECT_EQ(got.back(), Packet(575));
  EXPECT_EQ(got.size() + stats.Drops(DropReason::kQueueHead), 576u) << FormatDrops(stats);
  EXPECT_EQ(stats.TotalDrops(), stats.Drops(DropReason::kQueueHead));

  Burst(r, a, b, 1000, 512);
  r.loop.Run();
  EXPECT_EQ(ScriptedRelay::PacketsFrom(r.Take(b), a), Expected(1000, 512));
  EXPECT_EQ(r.server->Stats().TotalDrops(), stats.TotalDrops());
}

TEST(RelaySession, DropsAreCountedByReason) {
  ScriptedRelay r;
  Peer& a = r.Connect();
  Peer& b = r.Connect();
  // No such key here.
  const NodePrivate nobody = NodePrivate::Generate();
  for (int i = 0; i < 3; ++i) {
    r.Send(a, testing::RelayFrameBytes(0x04, std::string(nobody.Public().Raw()) + "lost"));
  }
  r.loop.Run();
  // A write that fails takes the packets it carried; what still waited
  // goes with the connection. A batch carries one packet of 64 KiB.
  b.conn->HoldWrites(true);
  Burst(r, a, b, 0, 20, kMaxPacketSize);
  r.loop.Run();
  b.conn->Reset();
  r.loop.Run();
  const auto s = r.server->Stats();
  EXPECT_EQ(s.Drops(DropReason::kUnknownDest), 3u);
  EXPECT_EQ(s.Drops(DropReason::kWriteError), 1u);
  EXPECT_EQ(s.Drops(DropReason::kGone), 19u);
  EXPECT_EQ(s.Drops(DropReason::kQueueHead), 0u);
  EXPECT_EQ(FormatDrops(s), "queue_head=0 write_error=1 unknown_dest=3 gone=19");
  EXPECT_EQ(s.connections, 1u);
}

// The older connections of a key stay open; the newest gets its packets
// until another of them sends; watchers hear of every connection and of
// the key's leaving once, when the last goes.
TEST(RelaySession, AKeyConnectedAgainKeepsItsOlderConnections) {
  ScriptedRelay r(false, kMeshKey);
  ClientInfo mesh = ScriptedRelay::DefaultInfo();
  mesh.mesh_key = kMeshKey;
  Peer& watcher = r.Connect(NodePrivate::Generate(), mesh);
  r.Send(watcher, testing::RelayFrameBytes(0x10, ""));
  Peer& a = r.Connect();
  r.loop.Run();
  const NodePrivate k = NodePrivate::Generate();
  Peer& old_conn = r.Connect(k);
  r.loop.Run();
  Peer& new_conn = r.Connect(k);
  r.loop.Run();
  EXPECT_EQ(r.server->ClientCount(), 4u);
  EXPECT_EQ(r.server->Stats().keys, 3u);
  EXPECT_FALSE(old_conn.conn->closed());

  auto to_k = [&](std::string_view text) {
    r.SendPacket(a, new_conn, text);
    r.loop.Run();
  };
  to_k("to the newest");
  EXPECT_EQ(ScriptedRelay::PacketsFrom(r.Take(new_conn), a),
            std::vector<std::string>{"to the newest"});
  // The older one speaks (a ping): now it is the one.
  r.Send(old_conn, testing::RelayFrameBytes(0x12, "12345678"));
  r.loop.Run();
  to_k("to the one that spoke");
  EXPECT_EQ(ScriptedRelay::PacketsFrom(r.Take(old_conn), a),
            std::vector<std::string>{"to the one that spoke"});
  EXPECT_TRUE(ScriptedRelay::PacketsFrom(r.Take(new_conn), a).empty());
  // When it goes, the other takes over.
  old_conn.conn->Reset();
  r.loop.Run();
  to_k("to the one left");
  EXPECT_EQ(ScriptedRelay::PacketsFrom(r.Take(new_conn), a),
            std::vector<std::string>{"to the one left"});

  new_conn.conn->Reset();
  r.loop.Run();
  int present_k = 0, gone_k = 0;
  for (const auto& f : r.Take(watcher)) {
    if (f.payload.substr(0, kKeyLen) != k.Public().Raw()) continue;
    present_k += f.type == 0x09;
    gone_k += f.type == 0x08;
  }
  EXPECT_EQ(present_k, 2);
  EXPECT_EQ(gone_k, 1);
  EXPECT_EQ(r.server->ClientCount(), 2u);
}

TEST(RelaySession, ClosePeerIsForMeshPeersOnly) {
  ScriptedRelay r(false, kMeshKey);
  const NodePrivate k = NodePrivate::Generate();
  Peer& k1 = r.Connect(k);
  Peer& k2 = r.Connect(k);
  Peer& other = r.Connect();
  const std::string close_k = testing::RelayFrameBytes(0x11, std::string(k.Public().Raw()));
  r.Send(other, close_k);
  r.loop.Run();
  EXPECT_TRUE(other.conn->closed()) << "a client without the mesh key was not cut off";
  EXPECT_FALSE(k1.conn->closed());
  EXPECT_FALSE(k2.conn->closed());

  ClientInfo mesh = ScriptedRelay::DefaultInfo();
  mesh.mesh_key = kMeshKey;
  Peer& peer = r.Connect(NodePrivate::Generate(), mesh);
  r.Send(peer, testing::RelayFrameBytes(0x11, "short"));
  r.loop.Run();
  EXPECT_TRUE(peer.conn->closed());
  Peer& peer2 = r.Connect(NodePrivate::Generate(), mesh);
  r.Send(peer2, close_k);
  r.loop.Run();
  EXPECT_TRUE(k1.conn->closed());
  EXPECT_TRUE(k2.conn->closed());
  EXPECT_FALSE(peer2.conn->closed());
}

// A WebSocket client pings without reading (so that the answers cannot be
// written), pauses, sends its ClientInfo, and resets: the session ends and
// nothing of the connection stays, whether or not the handshake was read.
TEST(RelaySession, AWebSocketClientThatPingsAndResetsLeavesNothing) {
  for (const bool admitted : {false, true}) {
    SCOPED_TRACE(admitted ? "after the handshake" : "before the handshake");
    std::weak_ptr<testing::ScriptedConn> weak;
    {
      ScriptedRelay r(/*websocket=*/true);
      Peer& p = admitted ? r.Connect() : r.Open();
      r.loop.Run();
      p.conn->HoldWrites(true);
      std::string pings;
      for (int i = 0; i < 20'000; ++i) pings += testing::ClientWsFrame(0x9, "12345678");
      p.conn->Feed(pings);
      r.loop.Run();
      r.Send(p, admitted ? testing::RelayFrameBytes(0x12, "derpping")
                         : testing::ClientInfoFrame(p.key, r.server->PublicKey(),
                                                    ScriptedRelay::DefaultInfo()));
      r.loop.Run();
      p.conn->Reset();
      r.loop.Run();
      EXPECT_EQ(r.server->ClientCount(), 0u);
      weak = p.conn;
      r.peers.clear();
      r.loop.Run();
    }
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace brenvix::derp
