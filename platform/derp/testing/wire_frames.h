// Frames as the relay's peers write and read them, for tests and fuzz
// targets of the socket-free layers: WebSocket client frames (masked) and
// the relay's answers (unmasked), relay frames, and a client's sealed
// ClientInfo frame. Written from the wire formats, not from the relay's
// own readers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/derp/frame.h"
#include "platform/derp/key.h"
#include "platform/derp/server.h"

namespace brenvix::derp::testing {

struct WsFrameOptions {
  bool fin = true;
  bool masked = true;
  unsigned char reserved = 0;  // the RSV bits, 0x70 at most
  std::array<unsigned char, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
};

inline std::string ClientWsFrame(unsigned char opcode, std::string_view payload,
                                 WsFrameOptions o = {}) {
  std::string f;
  f.push_back(static_cast<char>((o.fin ? 0x80 : 0) | o.reserved | opcode));
  const unsigned char m = o.masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
  }
  if (o.masked) f.append(reinterpret_cast<const char*>(o.mask.data()), 4);
  for (std::size_t i = 0; i < n; ++i) {
    f.push_back(static_cast<char>(payload[i] ^ (o.masked ? o.mask[i & 3] : 0)));
  }
  return f;
}

struct WsFrame {
  unsigned char opcode = 0;
  bool fin = true;
  std::string payload;
};

// Takes the whole server frames from the front of `in`; nullopt when what
// the server wrote is no valid server frame (masked, reserved bits, a
// control frame over 125 bytes or fragmented, an unknown opcode).
inline std::optional<std::vector<WsFrame>> TakeServerWsFrames(std::string& in) {
  std::vector<WsFrame> out;
  std::size_t at = 0;
  for (;;) {
    if (in.size() - at < 2) break;
    const auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
    if ((h[0] & 0x70) != 0 || (h[1] & 0x80) != 0) return std::nullopt;
    const unsigned char opcode = h[0] & 0x0f;
    const bool fin = (h[0] & 0x80) != 0;
    std::uint64_t n = h[1] & 0x7f;
    std::size_t head = 2;
    if (n >= 126) {
      const std::size_t k = n == 126 ? 2 : 8;
      if (in.size() - at < 2 + k) break;
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = n << 8 | h[2 + i];
      head += k;
    }
    const bool control = (opcode & 0x8) != 0;
    if (opcode != 0x0 && opcode != 0x2 && opcode != 0x8 && opcode != 0x9 && opcode != 0xA) {
      return std::nullopt;
    }
    if (control && (!fin || n > 125)) return std::nullopt;
    if (in.size() - at < head + n) break;
    out.push_back({opcode, fin, in.substr(at + head, n)});
    at += head + n;
  }
  in.erase(0, at);
  return out;
}

struct RelayFrame {
  std::uint8_t type = 0;
  std::string payload;
};

// Takes the whole relay frames from the front of `in`.
inline std::vector<RelayFrame> TakeRelayFrames(std::string& in) {
  std::vector<RelayFrame> out;
  std::size_t at = 0;
  while (in.size() - at >= 5) {
    const auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
    const std::uint64_t n =
        std::uint64_t(h[1]) << 24 | std::uint64_t(h[2]) << 16 | std::uint64_t(h[3]) << 8 | h[4];
    if (in.size() - at < 5 + n) break;
    out.push_back({h[0], in.substr(at + 5, n)});
    at += 5 + n;
  }
  in.erase(0, at);
  return out;
}

inline std::string RelayFrameBytes(std::uint8_t type, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(type));
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
  f.append(payload);
  return f;
}

// A client's ClientInfo frame, sealed to the relay's key.
inline std::string ClientInfoFrame(const NodePrivate& me, const NodePublic& relay,
                                   const ClientInfo& info) {
  auto sealed = SealBox(EncodeClientInfo(info), relay, me);
  return RelayFrameBytes(0x02, std::string(me.Public().Raw()) + (sealed ? *sealed : ""));
}

}  // namespace brenvix::derp::testing
