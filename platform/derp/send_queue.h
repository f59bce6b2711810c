// What waits to be written to one relay client, by kind: the ServerInfo
// frame that must go first, a bounded packet queue that drops its oldest
// entry when full, at most one pong, and the notices about other keys
// (presence changes for watchers, PeerGone for senders), which keep one
// entry per key, so a later state of a key replaces an earlier one that is
// still waiting and never arrives before it. Not synchronised: its session
// guards it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/derp/frame.h"
#include "platform/derp/key.h"

namespace brenvix::derp {

// Frames for other keys, in the order they were queued, one per key.
class KeyedFrames {
 public:
  // Queues `frame` for `key` at the end, dropping the one still waiting.
  void Put(const NodePublic& key, std::string frame);
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  // The oldest frame; the queue must not be empty.
  std::string Pop();

 private:
  std::list<std::pair<NodePublic, std::string>> order_;
  std::unordered_map<NodePublic, std::list<std::pair<NodePublic, std::string>>::iterator> at_;
};

class SendQueue {
 public:
  explicit SendQueue(std::size_t packet_depth) : packet_depth_(packet_depth) {}

  void SetFirst(std::string frame) { first_ = std::move(frame); }
  // False when the oldest packet had to be dropped to make room.
  bool PutPacket(std::string frame);
  bool packets_full() const { return packets_.size() >= packet_depth_; }
  // Drops every packet waiting; returns how many.
  std::size_t DropPackets();
  // False when a pong is already waiting (the new one is dropped).
  bool PutPong(std::string frame);
  void PutPresence(const NodePublic& key, std::string frame) {
    presence_.Put(key, std::move(frame));
  }
  void PutGone(const NodePublic& key, std::string frame) { gone_.Put(key, std::move(frame)); }
  void PutKeepAlive() { keep_alive_ = true; }

  bool empty() const;
  std::size_t presence_size() const { return presence_.size(); }
  std::size_t packets() const { return packets_.size(); }

  // Appends waiting frames to `out` until it holds at least `max_bytes`
  // or nothing is left; the first frame always goes alone, before
  // anything else. Returns how many of them were packets.
  std::size_t TakeBatch(std::string& out, std::size_t max_bytes);

 private:
  const std::size_t packet_depth_;
  std::optional<std::string> first_;
  std::list<std::string> packets_;
  std::optional<std::string> pong_;
  KeyedFrames presence_;
  KeyedFrames gone_;
  bool keep_alive_ = false;
};

}  // namespace brenvix::derp
