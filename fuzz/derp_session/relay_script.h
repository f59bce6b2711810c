// The relay's sessions driven by a script, for the fuzz targets of the
// plain and the WebSocket transport: a sender A and a receiver B, both past
// their handshake on scripted connections, and ops that send raw bytes,
// bursts, pings and empty frames, hold or reset either side, and move the
// clock. After the script it checks what must hold whatever the input:
//
//   - everything the relay wrote to A and B reads as valid frames (the
//     relay's frames, inside valid server WebSocket frames), ServerKey and
//     ServerInfo first;
//   - what B got from A is, in order, a part of what A sent to B (read
//     from A's bytes by the script's own decoder); all of it when B kept
//     reading, nothing was reset and the clock stood still;
//   - no op that sends pings or empty frames leaves the relay holding more
//     than a few frames' worth;
//   - once both are gone, nothing of either connection is left.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/reach.h"
#include "platform/derp/server.h"
#include "platform/derp/testing/heap_bytes.h"
#include "platform/derp/testing/scripted_relay.h"

namespace brenvix::fuzz {

namespace testing = ::brenvix::derp::testing;
using derp::NodePrivate;

// A frame the relay takes without closing the connection.
inline bool WellFormed(std::uint8_t type, std::uint64_t n) {
  switch (type) {
    case 0x04:
      return n >= 32 && n <= 32 + derp::kMaxPacketSize;
    case 0x07:
      return n == 1;
    case 0x12:
      return n >= 8 && n <= 1000;
    case 0x0a:
    case 0x10:
    case 0x11:
      return false;  // mesh frames, refused without the mesh key
    default:
      return true;  // skipped
  }
}

// A client's relay stream, read as it arrives: the packets it sends to
// `dst`, and whether every frame so far is one the relay takes. Payloads of
// other frames are skipped, not kept.
class StreamFrames {
 public:
  explicit StreamFrames(std::string dst) : dst_(std::move(dst)) {}

  void Add(std::string_view bytes) {
    while (!bytes.empty()) {
      if (skip_ > 0) {
        const std::size_t n = std::min<std::uint64_t>(skip_, bytes.size());
        bytes.remove_prefix(n);
        skip_ -= n;
        continue;
      }
      if (head_.size() < 5) {
        const std::size_t n = std::min(5 - head_.size(), bytes.size());
        head_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (head_.size() < 5) return;
        const auto* h = reinterpret_cast<const unsigned char*>(head_.data());
        len_ =
            std::uint64_t(h[1]) << 24 | std::uint64_t(h[2]) << 16 | std::uint64_t(h[3]) << 8 | h[4];
        if (!WellFormed(h[0], len_)) well_formed_ = false;
        keep_ = h[0] == 0x04 && len_ >= 32 && len_ <= 32 + derp::kMaxPacketSize;
        if (!keep_) {
          skip_ = len_;
          head_.clear();
          continue;
        }
      }
      const std::size_t n = std::min<std::size_t>(len_ - payload_.size(), bytes.size());
      payload_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (payload_.size() < len_) return;
      if (payload_.substr(0, 32) == dst_) sent.push_back(payload_.substr(32));
      payload_.clear();
      head_.clear();
    }
  }
  bool well_formed() const { return well_formed_ && head_.empty() && skip_ == 0; }

  std::vector<std::string> sent;

 private:
  const std::string dst_;
  std::string head_, payload_;
  std::uint64_t len_ = 0, skip_ = 0;
  bool keep_ = false, well_formed_ = true;
};

// What a client's WebSocket bytes carry: the stream of its binary
// messages, up to the first frame the relay would refuse or a close.
class ClientWsDecoder {
 public:
  explicit ClientWsDecoder(StreamFrames& sink) : sink_(sink) {}

  void Add(std::string_view wire) {
    if (done_) return;
    buf_.append(wire);
    std::size_t at = 0;
    for (;;) {
      if (remaining_ > 0) {
        const std::size_t n = std::min<std::uint64_t>(remaining_, buf_.size() - at);
        std::string plain(buf_.substr(at, n));
        for (auto& c : plain) c = static_cast<char>(c ^ mask_[pos_++ & 3]);
        sink_.Add(plain);
        at += n;
        remaining_ -= n;
        if (remaining_ > 0) break;
      }
      if (buf_.size() - at < 2) break;
      const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + at);
      const unsigned op = h[0] & 0x0f;
      const bool fin = h[0] & 0x80, control = op & 0x8;
      std::uint64_t n = h[1] & 0x7f;
      std::size_t head = 2;
      if ((h[0] & 0x70) || !(h[1] & 0x80) || (control && (!fin || n > 125))) return Stop();
      if (n >= 126) {
        const std::size_t k = n == 126 ? 2 : 8;
        if (buf_.size() - at < 2 + k) break;
        n = 0;
        for (std::size_t i = 0; i < k; ++i) n = n << 8 | h[2 + i];
        head += k;
        if (n >> 63) return Stop();
      }
      if (buf_.size() - at < head + 4) break;
      if (op == 0x2 || op == 0x0) {
        if ((op == 0x2) == in_message_) return Stop();
        in_message_ = !fin;
        for (int i = 0; i < 4; ++i) mask_[i] = h[head + i];
        pos_ = 0;
        remaining_ = n;
        at += head + 4;
        continue;
      }
      if (op != 0x9 && op != 0xA) return Stop();  // close, text, unknown
      if (buf_.size() - at < head + 4 + n) break;
      at += head + 4 + n;
    }
    buf_.erase(0, at);
  }

 private:
  void Stop() {
    done_ = true;
    buf_.clear();
  }
  StreamFrames& sink_;
  std::string buf_;
  std::uint64_t remaining_ = 0;
  unsigned char mask_[4] = {};
  std::uint64_t pos_ = 0;
  bool in_message_ = false, done_ = false;
};

class RelayScript {
 public:
  explicit RelayScript(bool websocket) : ws_(websocket), relay_(websocket) {
    a_ = &relay_.Connect();
    b_ = &relay_.Connect();
    relay_.loop.Run();
    a_sent_ = std::make_unique<StreamFrames>(std::string(b_->key.Public().Raw()));
    a_decoder_ = std::make_unique<ClientWsDecoder>(*a_sent_);
  }

  void Run(std::string_view in) {
    in_ = in;
    while (!in_.empty() && generated_ < kMaxGenerated) Op(Byte());
    Settle();
    Check();
    if (relay_.Logged("insufficient permissions")) Reach("mesh: refused without the key");
    // Both go; nothing of them may stay.
    std::weak_ptr<testing::ScriptedConn> wa = a_->conn, wb = b_->conn;
    a_->conn->Reset();
    b_->conn->Reset();
    Settle();
    a_ = b_ = nullptr;
    relay_.peers.clear();
    relay_.loop.Run();
    if (!wa.expired() || !wb.expired()) Fail("a connection stayed after its end");
    if (relay_.server->ClientCount() != 0) Fail("a session stayed after its connection");
  }

 private:
  // What one input may make the script send, so that each runs in a moment.
  static constexpr std::size_t kMaxGenerated = 16 << 20;
  // More than this per ping or empty-frame op is held beyond a few frames.
  static constexpr std::size_t kMaxHeld = 4 << 20;
  static constexpr std::size_t kMaxWrite = 256 << 10;

  [[noreturn]] static void Fail(const char* why) {
    std::fprintf(stderr, "relay script: %s\n", why);
    std::abort();
  }

  unsigned Byte() {
    if (in_.empty()) return 0;
    const unsigned b = static_cast<unsigned char>(in_[0]);
    in_.remove_prefix(1);
    return b;
  }
  unsigned Word() { return Byte() << 8 | Byte(); }
  std::string_view Bytes(std::size_t n) {
    n = std::min(n, in_.size());
    auto out = in_.substr(0, n);
    in_.remove_prefix(n);
    return out;
  }

  // Client bytes for `p`: relay-stream bytes (framed as one binary
  // message over WebSocket) or, with `raw`, as they are on the wire.
  void Feed(testing::ScriptedRelay::Peer& p, std::string_view bytes, bool raw) {
    const std::string wire = ws_ && !raw ? testing::ClientWsFrame(0x2, bytes) : std::string(bytes);
    generated_ += wire.size();
    if (&p == a_) {
      if (a_gone_) return;
      if (ws_) {
        a_decoder_->Add(wire);
      } else {
        a_sent_->Add(wire);
      }
    }
    p.conn->Feed(wire);
  }

  // Sends `wire` as a client does over TCP: only while the relay reads,
  // and checks that the relay holds no more than a few frames meanwhile.
  void FeedBounded(testing::ScriptedRelay::Peer& p, const std::string& unit, std::size_t count) {
    if (&p == a_ && a_gone_) return;
    const std::size_t per_chunk = std::max<std::size_t>(1, (64 << 10) / unit.size());
    std::string chunk;
    for (std::size_t i = 0; i < per_chunk; ++i) chunk += unit;
    Settle();
    const std::size_t before = testing::HeapBytes();
    for (std::size_t sent = 0;
         sent < count && p.conn->read_pending() && generated_ < kMaxGenerated;) {
      const std::size_t n = std::min(per_chunk, count - sent);
      Feed(p, std::string_view(chunk).substr(0, n * unit.size()), /*raw=*/true);
      sent += n;
      Settle();
      const std::size_t now = testing::HeapBytes();
      if (now > before && now - before > kMaxHeld) Fail("pings or empty frames are held");
    }
  }

  void Settle() {
    // Bounded: a script never needs more; more means a loop that spins.
    for (int i = 0; i < 64 && relay_.loop.pending() > 0; ++i) relay_.loop.Run(1 << 16);
    for (auto* p : {a_, b_}) {
      if (p->conn->largest_write() > kMaxWrite) Fail("a write larger than a few frames");
      for (auto& f : relay_.Take(*p)) {
        CheckFrame(f);
        if (f.type == 0x09) Reach("mesh: watch");
        if (p == b_ && f.type == 0x05 && f.payload.substr(0, 32) != a_->key.Public().Raw()) {
          Reach("mesh: forward");
        }
        if (p == b_ && f.type == 0x05 && f.payload.size() >= 32 &&
            f.payload.substr(0, 32) == a_->key.Public().Raw()) {
          b_got_.push_back(f.payload.substr(32));
        }
      }
      if (p->bad_output) Fail("the relay wrote an invalid frame");
    }
  }

  static void CheckFrame(const testing::RelayFrame& f) {
    const std::size_t n = f.payload.size();
    bool ok = false;
    switch (f.type) {
      case 0x05:  // RecvPacket
        ok = n >= 32 && n <= 32 + derp::kMaxPacketSize;
        break;
      case 0x06:  // KeepAlive
        ok = n == 0;
        break;
      case 0x08:  // PeerGone
        ok = n == 33;
        break;
      case 0x09:  // PeerPresent
        ok = n == 51;
        break;
      case 0x13:  // Pong
        ok = n == 8;
        break;
    }
    if (!ok) Fail("the relay wrote an unexpected frame");
  }

  void Op(unsigned op) {
    auto& r = relay_;
    switch (op % 16) {
      case 0:
        return Feed(*a_, Bytes(Byte()), false);
      case 1:
        return Feed(*a_, Bytes(Byte()), true);
      case 2: {
        // A burst of packets to B, back to back.
        const std::size_t count = 1 + Word() % 1024;
        const std::size_t size = 4 + Word() % 4096;
        std::string s;
        for (std::size_t i = 0; i < count; ++i) {
          std::string p(size, 'b');
          const std::uint32_t seq = seq_++;
          std::memcpy(p.data(), &seq, 4);
          s += testing::RelayFrameBytes(0x04, std::string(b_->key.Public().Raw()) + p);
        }
        return Feed(*a_, s, false);
      }
      case 3:
        b_spoke_ = true;
        return Feed(*b_, Bytes(Byte()), false);
      case 4:
        r.loop.Run(16 * (Byte() + 1));
        return;
      case 5:
        moved_clock_ = true;
        r.loop.Advance(std::chrono::milliseconds(Word()));
        return;
      case 6:
        b_held_ = !b_held_;
        if (b_held_) b_ever_held_ = true;
        b_->conn->HoldWrites(b_held_);
        return;
      case 7:
        a_held_ = !a_held_;
        a_->conn->HoldWrites(a_held_);
        return;
      case 8: {
        // Pings, as many as the relay reads.
        const std::size_t count = 1 + (std::size_t{Word()} << 4);
        return FeedBounded(*a_,
                           ws_ ? testing::ClientWsFrame(0x9, "12345678")
                               : testing::RelayFrameBytes(0x12, "12345678"),
                           count);
      }
      case 9: {
        const std::size_t count = 1 + (std::size_t{Word()} << 6);
        return FeedBounded(
            *a_, ws_ ? testing::ClientWsFrame(0x2, "") : testing::RelayFrameBytes(0x06, ""), count);
      }
      case 10:
        if (!a_gone_) a_->conn->Reset();
        a_gone_ = true;
        return;
      case 11:
        b_->conn->Reset();
        b_reset_ = true;
        return;
      case 12:
        if (!a_gone_) a_->conn->FeedEnd();
        a_gone_ = true;
        return;
      case 13: {
        // A disco packet for a key nobody holds.
        std::string p = std::string(NodePrivate::Generate().Public().Raw()) + "TS\xF0\x9F\x92\xAC" +
                        std::string(56, 'd');
        return Feed(*a_, testing::RelayFrameBytes(0x04, p), false);
      }
      case 14: {
        // A WebSocket close with the input's code and a reason.
        const unsigned code = Word();
        std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        payload += Bytes(Byte() % 8);
        return Feed(*a_, ws_ ? testing::ClientWsFrame(0x8, payload) : std::string(), true);
      }
      default:
        return Feed(*a_, testing::RelayFrameBytes(static_cast<std::uint8_t>(Byte()), Bytes(Byte())),
                    false);
    }
  }

  void Check() {
    const auto& sent = a_sent_->sent;
    // In order, each at most once.
    std::size_t at = 0;
    for (const auto& got : b_got_) {
      while (at < sent.size() && sent[at] != got) ++at;
      if (at == sent.size()) Fail("B got a packet A did not send, or out of order");
      ++at;
    }
    if (a_sent_->well_formed() && !b_ever_held_ && !b_reset_ && !b_spoke_ && !a_gone_ &&
        !moved_clock_ && b_got_.size() != sent.size()) {
      Fail("a receiver that kept up lost packets");
    }
  }

  const bool ws_;
  testing::ScriptedRelay relay_;
  testing::ScriptedRelay::Peer* a_ = nullptr;
  testing::ScriptedRelay::Peer* b_ = nullptr;
  std::string_view in_;
  std::size_t generated_ = 0;
  std::uint32_t seq_ = 0;
  std::unique_ptr<StreamFrames> a_sent_;
  std::unique_ptr<ClientWsDecoder> a_decoder_;
  std::vector<std::string> b_got_;
  bool a_gone_ = false, a_held_ = false, b_held_ = false, b_ever_held_ = false, b_reset_ = false;
  bool b_spoke_ = false;
  bool moved_clock_ = false;
};

}  // namespace brenvix::fuzz
