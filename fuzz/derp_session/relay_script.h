// The relay's sessions driven by a script, for the fuzz targets of the
// plain and the WebSocket transport: a sender A and a receiver B, both past
// their handshake on scripted connections, and a mesh peer M that presents
// the relay's mesh key; ops that send raw bytes, bursts, pings and empty
// frames, hold or reset either side, move the clock, and (op bytes from
// 0xF0) have M watch the relay's clients, forward packets to B, close
// peers, and clients come and go. After the script, A and M read what
// waits for them (a sender whose writes are held is rightly no longer read
// once its answer to a ping waits), then it checks what must hold whatever
// the input:
//
//   - everything the relay wrote to A, B and M reads as valid frames (the
//     relay's frames, inside valid server WebSocket frames), ServerKey and
//     ServerInfo first;
//   - what B got from A (and from M's forwards) is, in order, a part of
//     what A sent to B (read from A's bytes by the script's own decoder);
//     all of it when B kept reading, nothing was reset and the clock stood
//     still;
//   - M hears only of keys that connected, and, when it watches, of each
//     of A and B that is still there;
//   - no op that sends pings or empty frames leaves the relay holding more
//     than a few frames' worth;
//   - once all are gone, nothing of any connection is left.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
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

// The relay's mesh key, which M presents and A does not.
inline constexpr std::string_view kMeshKey =
    "6d65736820706565727320686f6c642074686973207465737420736563726574";

// A frame the relay takes without closing the connection of a client, or
// with `mesh`, of a mesh peer.
inline bool WellFormed(std::uint8_t type, std::uint64_t n, bool mesh) {
  switch (type) {
    case 0x04:
      return n >= 32 && n <= 32 + derp::kMaxPacketSize;
    case 0x07:
      return n == 1;
    case 0x12:
      return n >= 8 && n <= 1000;
    case 0x0a:
      return mesh && n >= 64 && n <= 64 + derp::kMaxPacketSize;
    case 0x10:
      return mesh && n == 0;
    case 0x11:
      return mesh && n == 32;
    default:
      return true;  // skipped
  }
}

// A client's relay stream, read as it arrives: the packets it sends to
// `dst` (with `forward_src`, a mesh peer's: the packets it forwards from
// that source to `dst`), and whether every frame so far is one the relay
// takes. Payloads of other frames are skipped, not kept.
class StreamFrames {
 public:
  explicit StreamFrames(std::string dst, std::string forward_src = {})
      : dst_(std::move(dst)), src_(std::move(forward_src)), mesh_(!src_.empty()) {}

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
        if (!WellFormed(h[0], len_, mesh_)) well_formed_ = false;
        if (mesh_ && h[0] == 0x10 && len_ == 0) ++watches;
        keep_ = mesh_ ? h[0] == 0x0a && len_ >= 64 && len_ <= 64 + derp::kMaxPacketSize
                      : h[0] == 0x04 && len_ >= 32 && len_ <= 32 + derp::kMaxPacketSize;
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
      if (!mesh_ && payload_.substr(0, 32) == dst_) sent.push_back(payload_.substr(32));
      if (mesh_ && payload_.substr(0, 32) == src_ && payload_.substr(32, 32) == dst_) {
        sent.push_back(payload_.substr(64));
      }
      payload_.clear();
      head_.clear();
    }
  }
  bool well_formed() const { return well_formed_ && head_.empty() && skip_ == 0; }

  std::vector<std::string> sent;
  std::size_t watches = 0;  // WatchConns frames, for a mesh peer's stream

 private:
  const std::string dst_, src_;
  const bool mesh_;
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
  explicit RelayScript(bool websocket)
      : ws_(websocket), relay_(websocket, std::string(kMeshKey)), forward_src_(Generate()) {
    if (!relay_.server->HasMeshKey()) Fail("the mesh key was refused");
    a_ = &relay_.Connect();
    b_ = &relay_.Connect();
    auto info = testing::ScriptedRelay::DefaultInfo();
    info.mesh_key = kMeshKey;
    m_ = &relay_.Connect(NodePrivate::Generate(), info);
    relay_.loop.Run();
    for (const auto* p : {a_, b_, m_}) known_.emplace(p->key.Public().Raw());
    a_sent_ = std::make_unique<StreamFrames>(std::string(b_->key.Public().Raw()));
    a_decoder_ = std::make_unique<ClientWsDecoder>(*a_sent_);
    m_sent_ = std::make_unique<StreamFrames>(std::string(b_->key.Public().Raw()), forward_src_);
  }

  void Run(std::string_view in) {
    in_ = in;
    while (!in_.empty() && generated_ < kMaxGenerated) Op(Byte());
    // The senders read what waits for them, as clients do, so that what
    // they sent is read again before B's share is judged.
    for (auto* p : {a_, m_}) p->conn->HoldWrites(false);
    Settle();
    Check();
    if (relay_.Logged("insufficient permissions")) Reach("mesh: refused without the key");
    for (const char* why :
         {"watch frame with payload", "bad close peer frame", "short forward packet frame"}) {
      if (relay_.Logged(why)) MeshReach("mesh: refused for its length");
    }
    // All go; nothing of them may stay.
    std::vector<std::weak_ptr<testing::ScriptedConn>> conns;
    for (auto& p : relay_.peers) {
      conns.push_back(p.conn);
      p.conn->Reset();
    }
    Settle();
    a_ = b_ = m_ = nullptr;
    relay_.peers.clear();
    relay_.loop.Run();
    for (const auto& c : conns) {
      if (!c.expired()) Fail("a connection stayed after its end");
    }
    if (relay_.server->ClientCount() != 0) Fail("a session stayed after its connection");
  }

 private:
  // What one input may make the script send, so that each runs in a moment.
  static constexpr std::size_t kMaxGenerated = 16 << 20;
  // More than this per ping or empty-frame op is held beyond a few frames.
  static constexpr std::size_t kMaxHeld = 4 << 20;
  static constexpr std::size_t kMaxWrite = 256 << 10;
  // Clients that come and go, per input.
  static constexpr int kMaxVisitors = 16;

  [[noreturn]] static void Fail(const char* why) {
    std::fprintf(stderr, "relay script: %s\n", why);
    std::abort();
  }

  // A mesh frame that passed the permission check did what it is for.
  static void MeshReach(std::string_view point) {
    Reach(point);
    Reach("mesh: past the permission check");
  }

  static std::string Generate() { return std::string(NodePrivate::Generate().Public().Raw()); }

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
    if (&p == m_) {
      if (m_gone_) return;
      m_sent_->Add(bytes);  // never raw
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
    for (auto* p : {a_, b_, m_}) {
      if (p->conn->largest_write() > kMaxWrite) Fail("a write larger than a few frames");
      for (auto& f : relay_.Take(*p)) {
        CheckFrame(f);
        if (f.type == 0x09 || f.type == 0x08) Notice(*p, f);
        if (p == b_ && f.type == 0x05 && f.payload.size() >= 32) {
          const std::string_view src = std::string_view(f.payload).substr(0, 32);
          if (src == a_->key.Public().Raw()) b_got_.push_back(f.payload.substr(32));
          if (src == forward_src_) {
            MeshReach("mesh: forward");
            b_forwarded_.push_back(f.payload.substr(32));
          }
        }
      }
      if (p->bad_output) Fail("the relay wrote an invalid frame");
    }
  }

  // PeerPresent and PeerGone: only watchers hear of arrivals and
  // departures, and only of keys that connected.
  void Notice(const testing::ScriptedRelay::Peer& p, const testing::RelayFrame& f) {
    const std::string key = f.payload.substr(0, 32);
    const bool gone_from_region = f.type == 0x08 && f.payload[32] == 0x00;
    if (f.type == 0x09 || gone_from_region) {
      if (&p != m_ && f.type == 0x09) Fail("a client that is no watcher heard of an arrival");
      if (!known_.contains(key)) Fail("a watcher heard of a key that never connected");
    }
    if (&p != m_) return;
    if (f.type == 0x09) MeshReach("mesh: watch");
    last_notice_[key] = f.type == 0x09;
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

  // `count` packets of `size` bytes to B, back to back, in frames made by
  // `frame` from each packet.
  template <typename Frame>
  std::string Burst(Frame frame) {
    const std::size_t count = 1 + Word() % 1024;
    const std::size_t size = 4 + Word() % 4096;
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
      std::string p(size, 'b');
      const std::uint32_t seq = seq_++;
      std::memcpy(p.data(), &seq, 4);
      s += frame(p);
    }
    return s;
  }

  void Op(unsigned op) {
    if (op >= 0xF0) return MeshOp(op & 0x0f);
    auto& r = relay_;
    switch (op % 16) {
      case 0:
        return Feed(*a_, Bytes(Byte()), false);
      case 1:
        return Feed(*a_, Bytes(Byte()), true);
      case 2: {
        // A burst of packets to B, back to back.
        const std::string to(b_->key.Public().Raw());
        return Feed(*a_, Burst([&](const std::string& p) {
          return testing::RelayFrameBytes(0x04, to + p);
        }),
                    false);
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
        a_gone_ = a_ended_ = true;
        return;
      case 11:
        b_->conn->Reset();
        b_reset_ = b_ended_ = true;
        return;
      case 12:
        if (!a_gone_) a_->conn->FeedEnd();
        a_gone_ = a_ended_ = true;
        return;
      case 13:
        // A disco packet for a key nobody holds.
        return Feed(*a_, testing::RelayFrameBytes(0x04, Generate() + Disco()), false);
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

  static std::string Disco() { return "TS\xF0\x9F\x92\xAC" + std::string(56, 'd'); }

  // What the mesh peer M does.
  void MeshOp(unsigned op) {
    switch (op % 8) {
      case 0:
        return Feed(*m_, Bytes(Byte()), false);
      case 1:
        return Feed(*m_, testing::RelayFrameBytes(0x10, ""), false);
      case 2: {
        // Packets of another relay's client to B, back to back.
        const std::string ends = forward_src_ + std::string(b_->key.Public().Raw());
        return Feed(*m_, Burst([&](const std::string& p) {
          return testing::RelayFrameBytes(0x0a, ends + p);
        }),
                    false);
      }
      case 3: {
        // Closes B, A or a key that is not here.
        const unsigned which = Byte() % 3;
        if (which == 0) b_reset_ = true;
        if (which == 1) a_gone_ = true;
        const std::string key = which == 0   ? std::string(b_->key.Public().Raw())
                                : which == 1 ? std::string(a_->key.Public().Raw())
                                             : Generate();
        if (which < 2) closes_.push_back(which == 0 ? b_ : a_);
        return Feed(*m_, testing::RelayFrameBytes(0x11, key), false);
      }
      case 4:
        m_held_ = !m_held_;
        m_->conn->HoldWrites(m_held_);
        return;
      case 5:
        // A forwarded disco packet for a key that is not here.
        return Feed(*m_, testing::RelayFrameBytes(0x0a, forward_src_ + Generate() + Disco()),
                    false);
      case 6: {
        // A client comes and goes.
        if (visitors_ == kMaxVisitors) return;
        ++visitors_;
        auto& c = relay_.Open();
        known_.emplace(c.key.Public().Raw());
        relay_.Send(c, testing::ClientInfoFrame(c.key, relay_.server->PublicKey(),
                                                testing::ScriptedRelay::DefaultInfo()));
        Settle();
        c.conn->Reset();
        return;
      }
      default:
        if (!m_gone_) m_->conn->Reset();
        m_gone_ = true;
        return;
    }
  }

  void Check() {
    // In order, each at most once.
    auto in_order = [](const std::vector<std::string>& got, const std::vector<std::string>& sent) {
      std::size_t at = 0;
      for (const auto& g : got) {
        while (at < sent.size() && sent[at] != g) ++at;
        if (at == sent.size()) return false;
        ++at;
      }
      return true;
    };
    if (!in_order(b_got_, a_sent_->sent)) Fail("B got a packet A did not send, or out of order");
    if (!in_order(b_forwarded_, m_sent_->sent)) {
      Fail("B got a packet M did not forward, or out of order");
    }
    const bool b_kept_up = !b_ever_held_ && !b_reset_ && !b_spoke_ && !moved_clock_;
    if (a_sent_->well_formed() && b_kept_up && !a_gone_ && b_got_.size() != a_sent_->sent.size()) {
      Fail("a receiver that kept up lost packets");
    }
    const bool m_stayed = m_sent_->well_formed() && !m_gone_ && !m_->conn->closed();
    if (m_stayed && b_kept_up && b_forwarded_.size() != m_sent_->sent.size()) {
      Fail("a receiver that kept up lost forwarded packets");
    }
    // A watcher that stays knows of each client that is still here.
    if (m_sent_->watches > 0 && m_stayed && !moved_clock_) {
      for (const auto* p : {a_, b_}) {
        if (p->conn->closed() || (p == b_ && (b_reset_ || b_spoke_)) || (p == a_ && a_gone_)) {
          continue;
        }
        auto it = last_notice_.find(std::string(p->key.Public().Raw()));
        if (it == last_notice_.end() || !it->second) Fail("a watcher missed a client that is here");
      }
    }
    // A close that M asked for, of a client that nothing else ended.
    for (const auto* target : closes_) {
      const bool other_end =
          target == a_ ? a_ended_ || !a_sent_->well_formed() : b_ended_ || b_spoke_;
      if (target->conn->closed() && !other_end) MeshReach("mesh: close peer");
    }
    if (relay_.Logged("no such client")) MeshReach("mesh: close peer");
  }

  const bool ws_;
  testing::ScriptedRelay relay_;
  const std::string forward_src_;  // another relay's client, whose packets M forwards
  testing::ScriptedRelay::Peer* a_ = nullptr;
  testing::ScriptedRelay::Peer* b_ = nullptr;
  testing::ScriptedRelay::Peer* m_ = nullptr;
  std::string_view in_;
  std::size_t generated_ = 0;
  std::uint32_t seq_ = 0;
  std::unique_ptr<StreamFrames> a_sent_;
  std::unique_ptr<ClientWsDecoder> a_decoder_;
  std::unique_ptr<StreamFrames> m_sent_;
  std::vector<std::string> b_got_, b_forwarded_;
  std::set<std::string, std::less<>> known_;                 // keys that connected
  std::map<std::string, bool> last_notice_;                  // M's last notice of a key: present?
  std::vector<const testing::ScriptedRelay::Peer*> closes_;  // of A or B, by M
  int visitors_ = 0;
  bool a_gone_ = false, a_held_ = false, b_held_ = false, b_ever_held_ = false, b_reset_ = false;
  bool b_spoke_ = false;
  bool moved_clock_ = false;
  bool m_gone_ = false, m_held_ = false;
  bool a_ended_ = false, b_ended_ = false;  // by the script's own reset or end
};

}  // namespace brenvix::fuzz
