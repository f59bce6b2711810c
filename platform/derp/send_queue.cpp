#include "platform/derp/send_queue.h"

namespace brenvix::derp {

void KeyedFrames::Put(const NodePublic& key, std::string frame) {
  if (auto it = at_.find(key); it != at_.end()) {
    order_.erase(it->second);
    at_.erase(it);
  }
  order_.emplace_back(key, std::move(frame));
  at_.emplace(key, std::prev(order_.end()));
}

std::string KeyedFrames::Pop() {
  auto& [key, frame] = order_.front();
  std::string out = std::move(frame);
  at_.erase(key);
  order_.pop_front();
  return out;
}

bool SendQueue::PutPacket(std::string frame) {
  bool kept_all = true;
  // A full queue loses its oldest packet: fresh packets matter more to a
  // tunnel than stale ones.
  if (packets_.size() >= packet_depth_) {
    packets_.pop_front();
    kept_all = false;
  }
  packets_.push_back(std::move(frame));
  return kept_all;
}

std::size_t SendQueue::DropPackets() {
  const std::size_t n = packets_.size();
  packets_.clear();
  return n;
}

bool SendQueue::PutPong(std::string frame) {
  if (pong_) return false;
  pong_ = std::move(frame);
  return true;
}

bool SendQueue::empty() const {
  return !first_ && packets_.empty() && !pong_ && presence_.empty() && gone_.empty() &&
         !keep_alive_;
}

std::size_t SendQueue::TakeBatch(std::string& out, std::size_t max_bytes) {
  if (first_) {
    out += *first_;
    first_.reset();
    return 0;
  }
  if (keep_alive_) {
    out += EncodeFrame(FrameType::kKeepAlive, "");
    keep_alive_ = false;
  }
  if (pong_) {
    out += *pong_;
    pong_.reset();
  }
  // Round-robin over the kinds, so a long presence flood does not hold
  // packets back, nor packets the notices.
  std::size_t packets = 0;
  while (out.size() < max_bytes && (!packets_.empty() || !gone_.empty() || !presence_.empty())) {
    if (!gone_.empty()) out += gone_.Pop();
    if (!packets_.empty()) {
      out += packets_.front();
      packets_.pop_front();
      ++packets;
    }
    if (!presence_.empty()) out += presence_.Pop();
  }
  return packets;
}

}  // namespace brenvix::derp
