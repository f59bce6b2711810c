// The relay's byte stream over WebSocket framing (RFC 6455, server side),
// on a connection that already answered the upgrade: what the client sends
// in binary and continuation frames reads as one stream, and every write
// goes out as one binary message.
//
// What one connection can make it hold is a few frames: a fixed read
// buffer of one chunk plus one frame header and control payload; at most
// one pong waiting (a newer ping replaces an unanswered one); while a pong
// or close cannot be written behind the write in flight, it reads no more
// from the client. Every callback it is given is held by an operation of
// the inner connection, so that when the inner connection fails or drops
// its callbacks, nothing of this one is left behind.
#pragma once

#include <memory>
#include <string_view>

#include "platform/http/async_conn.h"

namespace brenvix::derp {

std::shared_ptr<http::AsyncConn> NewWebSocketConn(std::shared_ptr<http::AsyncConn> inner);

// Close codes a peer may send (RFC 6455 section 7.4): 1000-1014 but for the
// three that only stand for missing or failed closes, and 3000-4999.
bool ValidCloseCode(unsigned code);

namespace websocket {

enum Opcode : unsigned char {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr unsigned kNormalClosure = 1000;
inline constexpr unsigned kProtocolError = 1002;
inline constexpr unsigned kUnsupportedData = 1003;

// The raw bytes read from the client per inner read, and the most the
// read buffer ever holds (one chunk plus a partial frame header and
// control payload).
inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxHeaderLen = 14;
inline constexpr std::size_t kReadBufferSize = kReadChunk + kMaxHeaderLen + kMaxControlPayload;

}  // namespace websocket
}  // namespace brenvix::derp
