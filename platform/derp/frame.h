// The relay's frame protocol, spoken after the HTTP upgrade on "/derp":
// each frame is a type byte, a 4-byte big-endian length and the payload.
//
//   server -> client  kServerKey   magic(8) + server public key(32)
//   client -> server  kClientInfo  client public key(32) + box(ClientInfo JSON)
//   server -> client  kServerInfo  box(ServerInfo JSON)
//   then              kSendPacket  dst(32) + packet        (client -> server)
//                     kRecvPacket  src(32) + packet        (server -> client)
//                     kForwardPacket src(32) + dst(32) + packet (mesh peers)
//                     kWatchConns  (mesh peers) -> kPeerPresent key(32) + ip(16) +
//                                  port(2) + flags(1) / kPeerGone key(32) + reason(1)
//                     kClosePeer key(32) (mesh peers: closes that key's connections)
//                     kPing data(8) -> kPong data(8); kKeepAlive (server, idle or not)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/net/conn.h"

namespace brenvix::derp {

enum class FrameType : std::uint8_t {
  kServerKey = 0x01,
  kClientInfo = 0x02,
  kServerInfo = 0x03,
  kSendPacket = 0x04,
  kRecvPacket = 0x05,
  kKeepAlive = 0x06,
  kNotePreferred = 0x07,
  kPeerGone = 0x08,
  kPeerPresent = 0x09,
  kForwardPacket = 0x0a,
  kWatchConns = 0x10,
  kClosePeer = 0x11,
  kPing = 0x12,
  kPong = 0x13,
};

// Why a PeerGone frame was sent.
enum class PeerGoneReason : std::uint8_t {
  kDisconnected = 0x00,  // the key left this relay and its mesh
  kNotHere = 0x01,       // the relay knows no route to the key
  // Never sent: what a watcher reports for every key it knew when its
  // watch connection breaks.
  kMeshConnBroke = 0xF0,
};

// PeerPresent flags, one bit each; kIsRegular only when no other is set.
inline constexpr std::uint8_t kPeerIsRegular = 0x01;
inline constexpr std::uint8_t kPeerIsMeshPeer = 0x02;
inline constexpr std::uint8_t kPeerIsProber = 0x04;
inline constexpr std::uint8_t kPeerNotIdeal = 0x08;

inline constexpr std::string_view kMagic = "DERP\xF0\x9F\x94\x91";
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kMaxPacketSize = 64 << 10;
inline constexpr std::size_t kMaxFrameSize = 1 << 20;
inline constexpr int kProtocolVersion = 2;

// The upgrade token and the header carrying the relay's key in hex.
inline constexpr std::string_view kUpgradeToken = "DERP";
inline constexpr std::string_view kPublicKeyHeader = "Derp-Public-Key";
// A client that already knows the relay's key (from its meta certificate)
// sends "Derp-Fast-Start: 1" and reads no HTTP answer.
inline constexpr std::string_view kFastStartHeader = "Derp-Fast-Start";
// Sent by a client that could not reach the first node of its region.
inline constexpr std::string_view kIdealNodeHeader = "Ideal-Node";

struct Frame {
  FrameType type;
  std::string payload;
};

std::string EncodeFrame(FrameType type, std::string_view payload);
// A frame whose payload is `head` followed by `tail`.
std::string EncodeFrame(FrameType type, std::string_view head, std::string_view tail);

// Buffered frame reading from one connection (one reader at a time).
class FrameReader {
 public:
  explicit FrameReader(net::Conn& conn, std::string initial = {})
      : conn_(conn), buf_(std::move(initial)) {}
  Result<Frame> Next(std::size_t max_size = kMaxFrameSize);
  // Bytes read past the last frame (none in normal use).
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }

 private:
  Status Fill(std::size_t need);
  net::Conn& conn_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace brenvix::derp
