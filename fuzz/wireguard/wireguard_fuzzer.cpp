// The overlay probe node's tunnel device under what the relay may carry
// to it: a script of handshake, cookie and transport datagrams from a
// stranger's relay key, forged ones with a valid mac1, real ones of a peer
// changed or sent again, between the peer's own traffic and the clock's
// turns. Whatever the script, the node delivers only packets the peer
// sent, each at most as often as sent (and the same the other way); it
// never answers a stranger with more bytes than the stranger sent; and
// once the script ends, the peer's traffic gets through again.
//
// Script: one op byte (its low four bits the op, its high two flags), then
// for ops with a payload one length byte and that many bytes (fewer at the
// end of the input).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/common/fuzz_input.h"
#include "platform/overlay/device.h"

namespace {

namespace wg = brenvix::overlay::wg;
using namespace std::chrono_literals;

wg::Key Fill(std::uint8_t b) {
  wg::Key k;
  k.fill(b);
  return k;
}

const wg::Key kPeerPriv = [] {
  wg::Key k = Fill(0x21);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}();
const wg::Key kNodePriv = [] {
  wg::Key k = Fill(0x42);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}();
const wg::Endpoint kStranger(Fill(0x66));

std::string IPv4(std::uint32_t src, std::uint32_t dst, std::string_view body) {
  std::string p(20, '\0');
  p[0] = 0x45;
  const std::size_t total = 20 + body.size();
  p[2] = static_cast<char>(total >> 8);
  p[3] = static_cast<char>(total);
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<char>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<char>(dst >> (24 - 8 * i));
  }
  return p.append(body);
}

class World {
 public:
  World() {
    wg::DeviceOptions po;
    po.private_key = kPeerPriv;
    po.own_ipv4 = wg::OverlayIPv4(peer_pub_);
    peer_ = std::make_unique<wg::Device>(po, clock_);
    wg::DeviceOptions no;
    no.private_key = kNodePriv;
    no.own_ipv4 = wg::OverlayIPv4(node_pub_);
    node_ = std::make_unique<wg::Device>(no, clock_);
    peer_->AddPeer(node_pub_, node_end_, wg::OverlayIPv4(node_pub_));
  }

  // The peer's packet to the node, or the node's to the peer.
  void Send(bool from_peer, std::string_view body) {
    const std::uint32_t p = wg::OverlayIPv4(peer_pub_), n = wg::OverlayIPv4(node_pub_);
    std::string packet = from_peer ? IPv4(p, n, body) : IPv4(n, p, body);
    ++(from_peer ? sent_to_node_ : sent_to_peer_)[packet];
    wg::Effects e;
    (from_peer ? *peer_ : *node_).Send(std::move(packet), e);
    Take(from_peer ? peer_end_ : node_end_, e);
    Pump();
  }

  // A datagram to the node (or the peer) from `from`.
  void Deliver(bool to_node, const wg::Endpoint& from, std::string_view msg) {
    wg::Effects e;
    (to_node ? *node_ : *peer_).Receive(from, msg, e);
    if (to_node && from == kStranger) {
      std::size_t answered = 0;
      for (const auto& [to, m] : e.send) {
        if (to == kStranger) answered += m.size();
      }
      if (answered > msg.size()) __builtin_trap();
    }
    Take(to_node ? node_end_ : peer_end_, e);
    Pump();
  }

  void Advance(brenvix::Duration d) {
    clock_.Advance(d);
    for (bool node : {false, true}) {
      wg::Effects e;
      (node ? *node_ : *peer_).Tick(e);
      Take(node ? node_end_ : peer_end_, e);
    }
    Pump();
  }

  // A datagram the two sides sent each other, by its number.
  const std::pair<bool, std::string>* Recorded(std::size_t i) const {
    if (wire_.empty()) return nullptr;
    return &wire_[i % wire_.size()];
  }

  const wg::Key& node_pub() const { return node_pub_; }
  const wg::Endpoint& peer_end() const { return peer_end_; }
  const wg::Endpoint& node_end() const { return node_end_; }
  std::size_t DeliveredToNode(const std::string& packet) const {
    auto it = got_node_.find(packet);
    return it == got_node_.end() ? 0 : it->second;
  }

 private:
  // What `from` sent or delivered.
  void Take(const wg::Endpoint& from, wg::Effects& e) {
    const bool by_peer = from == peer_end_;
    for (auto& packet : e.deliver) {
      auto& got = by_peer ? got_peer_ : got_node_;
      auto& sent = by_peer ? sent_to_peer_ : sent_to_node_;
      if (++got[packet] > sent[packet]) __builtin_trap();
    }
    for (auto& [to, msg] : e.send) {
      if (to == peer_end_ || to == node_end_) {
        if (wire_.size() < 256) wire_.emplace_back(to == node_end_, msg);
        queue_.push_back({to == node_end_, from, std::move(msg)});
      }
    }
  }

  void Pump() {
    // A bound on one turn's datagrams: a loop between the two sides would
    // be a fault of its own.
    for (int n = 0; !queue_.empty(); ++n) {
      if (n > 10000) __builtin_trap();
      Pending m = std::move(queue_.front());
      queue_.pop_front();
      wg::Effects e;
      (m.to_node ? *node_ : *peer_).Receive(m.from, m.msg, e);
      Take(m.to_node ? node_end_ : peer_end_, e);
    }
  }

  struct Pending {
    bool to_node;
    wg::Endpoint from;
    std::string msg;
  };

  brenvix::FakeClock clock_;
  wg::Key peer_pub_ = wg::PublicOf(kPeerPriv);
  wg::Key node_pub_ = wg::PublicOf(kNodePriv);
  wg::Endpoint peer_end_{peer_pub_};
  wg::Endpoint node_end_{node_pub_};
  std::unique_ptr<wg::Device> peer_, node_;
  std::deque<Pending> queue_;
  std::vector<std::pair<bool, std::string>> wire_;  // (to the node, datagram)
  std::map<std::string, std::size_t> sent_to_node_, sent_to_peer_, got_node_, got_peer_;
};

// A handshake message of `type` with the payload's bytes and a valid mac1
// for the node: past the first check, into the load rule and the key
// exchange.
std::string WithMac1(std::uint32_t type, std::string_view payload, const wg::Key& to) {
  std::string msg(type == wg::kInitiation ? wg::kInitiationSize : wg::kResponseSize, '\0');
  wg::PutU32(msg, 0, type);
  for (std::size_t i = 0; i < payload.size() && 4 + i < msg.size(); ++i) msg[4 + i] = payload[i];
  wg::CookieGenerator(to).AddMacs(msg, brenvix::TimePoint{});
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  std::string_view in = brenvix::fuzz::AsText(data, size);
  World w;
  w.Send(true, "hello");
  auto payload = [&in]() {
    if (in.empty()) return std::string_view();
    const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(in[0]), in.size() - 1);
    std::string_view p = in.substr(1, n);
    in.remove_prefix(1 + n);
    return p;
  };
  int ops = 0;
  while (!in.empty() && ops++ < 256) {
    const auto op = static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(1);
    switch ((op & 0x0F) % 10) {  // the high bits are flags of some ops
      case 0:                    // a stranger's datagram
        w.Deliver(true, kStranger, payload());
        break;
      case 1:  // a datagram under the peer's key
        w.Deliver(true, w.peer_end(), payload());
        break;
      case 2: {  // a forged handshake message with a valid mac1
        std::string_view p = payload();
        w.Deliver(true, (op & 0x80) ? w.peer_end() : kStranger,
                  WithMac1((op & 0x40) ? wg::kResponse : wg::kInitiation, p, w.node_pub()));
        break;
      }
      case 3: {  // a real datagram, changed
        std::string_view p = payload();
        const auto* rec = w.Recorded(p.empty() ? 0 : static_cast<std::uint8_t>(p[0]));
        if (!rec) break;
        std::string msg = rec->second;
        const bool to_node = rec->first;
        for (std::size_t i = 1; i + 1 < p.size(); i += 2) {
          msg[static_cast<std::uint8_t>(p[i]) % msg.size()] ^= p[i + 1];
        }
        w.Deliver(to_node, to_node ? kStranger : w.node_end(), msg);
        break;
      }
      case 4: {  // a real datagram again, from its sender or a stranger
        std::string_view p = payload();
        const auto* rec = w.Recorded(p.empty() ? 0 : static_cast<std::uint8_t>(p[0]));
        if (!rec) break;
        const wg::Endpoint& from =
            (op & 0x80) ? kStranger : (rec->first ? w.peer_end() : w.node_end());
        const bool to_node = rec->first;
        const std::string msg = rec->second;  // the record may move as more come
        w.Deliver(to_node, from, msg);
        break;
      }
      case 5:
        w.Send(true, payload());
        break;
      case 6:
        w.Send(false, payload());
        break;
      case 7: {  // the clock moves on, up to about 25 s
        std::string_view p = payload();
        w.Advance(std::chrono::milliseconds(p.empty() ? 1 : 100 * static_cast<std::uint8_t>(p[0])));
        break;
      }
      case 8:  // a datagram to the peer under the node's key
        w.Deliver(false, w.node_end(), payload());
        break;
      case 9: {  // a burst of forged initiations: the node goes under load
        std::string_view p = payload();
        const int n = p.empty() ? 1 : static_cast<std::uint8_t>(p[0]) % 64;
        for (int i = 0; i < n; ++i) {
          w.Deliver(true, kStranger,
                    WithMac1(wg::kInitiation, std::string(1, static_cast<char>(i)), w.node_pub()));
        }
        break;
      }
    }
  }
  // Once the stranger is quiet, the peer gets through again: it sends as a
  // stream would, again and again, while the clock moves on.
  w.Advance(2s);
  const std::string last = "the last packet";
  const std::uint32_t p = wg::OverlayIPv4(wg::PublicOf(kPeerPriv));
  const std::string packet = IPv4(p, wg::OverlayIPv4(w.node_pub()), last);
  for (int i = 0; i < 60 && w.DeliveredToNode(packet) == 0; ++i) {
    w.Send(true, last);
    w.Advance(500ms);
  }
  if (w.DeliveredToNode(packet) == 0) __builtin_trap();
  return 0;
}
