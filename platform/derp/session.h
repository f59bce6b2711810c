// One relay client connection, driven by callbacks on its connection's I/O
// thread: the handshake, the frames it sends, and a writer that empties its
// send queue whenever something is queued. Internal to the relay server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/derp/send_queue.h"
#include "platform/derp/server.h"
#include "platform/http/async_conn.h"

namespace brenvix::derp {

// Replies about unknown destinations: 1 a second, 3 at once, per client.
class NotHereLimiter {
 public:
  bool Allow(TimePoint now);

 private:
  static constexpr double kBurst = 3;
  double tokens_ = kBurst;
  TimePoint last_{};
};

class Server::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> server, std::shared_ptr<http::AsyncConn> conn, ConnInfo info);
  ~Session();

  // On the I/O thread: sends the server key and reads the client's.
  void Start();
  // From any thread: ends the connection (its reader then ends the session).
  void Close() { conn_->Close(); }

  // Runs `put` on the send queue unless the session is over, then makes
  // sure the writer runs. `put` returns false to cut the client off.
  template <class F>
  void Queue(F&& put) {
    bool kick = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (!put(queue_)) {
        closed_ = true;
        conn_->Close();
        return;
      }
      if (!writing_) writing_ = kick = true;
    }
    if (kick) Kick();
  }

  enum class Put {
    kQueued,
    kDroppedOldest,  // queued; the oldest waiting packet made room
    kFull,           // not queued: `waiter` is told when there is room
    kGone,           // not queued: the session is over
  };
  // Queues a RecvPacket frame. A full queue of a receiver that keeps up
  // makes `waiter` wait for room; without a waiter, or once a waiter gave
  // up on this receiver, the oldest packet makes room.
  Put QueuePacket(std::string frame, Session* waiter);

  // Set in the handshake, then only read.
  NodePublic key;
  std::uint64_t num = 0;  // tells this connection of the key from later ones
  ConnInfo info;
  bool can_mesh = false;
  bool is_prober = false;
  NotHereLimiter not_here;  // I/O thread only
  // Of a key connected more than once: set (and read) by the server.
  std::atomic<bool> dup{false};
  std::uint64_t active_at = 0;  // the server's lock held

  std::uint8_t PresenceFlags() const;
  // What watchers are told when this connection arrives.
  std::string PresentFrame() const;

 private:
  void Kick();
  void WriteMore();
  void ReadMore();
  void OnRead(Result<std::size_t> n);
  enum class Turn {
    kRead,    // every whole frame was handled: read more
    kPaused,  // waiting (for admission, or for room at a receiver)
    kEnded,
  };
  // Handles the whole frames in the buffer.
  Turn Process();
  Turn HandleHello(std::string_view payload);
  void Admitted(Status st);
  // False when the frame must wait for room at its receiver.
  Result<bool> HandleFrame(FrameType type, std::string_view payload);
  void WaitForRoom();
  // On this session's thread: a receiver it waits for has made room.
  void RoomMade();
  void Resume();
  void ArmKeepAlive();
  void End(std::string_view why);

  std::weak_ptr<Server> server_;
  Server* srv_;  // valid while server_ is
  const std::shared_ptr<http::AsyncConn> conn_;

  std::mutex mu_;
  SendQueue queue_;
  bool closed_ = false;
  bool writing_ = false;  // a write is running or about to
  // A sender gave up waiting for room: the oldest packets make room until
  // the writer has written everything it was given.
  bool behind_ = false;
  std::vector<std::weak_ptr<Session>> waiters_;  // senders waiting for room

  // I/O thread only.
  enum class Phase { kHello, kAdmission, kRunning, kEnded } phase_ = Phase::kHello;
  std::vector<char> rbuf_;
  std::size_t rstart_ = 0, rend_ = 0;
  std::size_t chunk_;
  std::uint64_t skip_ = 0;  // payload bytes of an ignored frame still to drop
  std::string wbuf_;
  std::size_t wbuf_packets_ = 0;  // packets in the write in flight
  bool waiting_room_ = false;
  bool force_next_ = false;  // the next packet goes even to a full queue
  std::uint64_t room_wait_ = 0;
  std::shared_ptr<Timer> room_timer_;
  std::shared_ptr<Timer> keep_alive_timer_;
  Duration keep_alive_{};
  bool registered_ = false;
};

}  // namespace brenvix::derp
