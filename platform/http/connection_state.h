// What a server connection decides between its reads and writes, with no
// I/O of its own: which deadline applies, whether a client is told to go on
// with its body, how a failed answer is held back and when a client counts
// as gone meanwhile, whether a request may switch protocols, whether the
// connection reads another request, how long a closing one is drained,
// which room it gives back, and which connection makes room at a full
// listener. The server does the reading and writing and asks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/core/clock.h"
#include "platform/http/request.h"

namespace brenvix::http {

struct ConnectionLimits {
  // Zero means no limit. The whole request, head included, is read within
  // read_timeout; its head within read_header_timeout (zero: read_timeout).
  Duration read_timeout{};
  Duration read_header_timeout{};
  // From the request read to the answer written.
  Duration write_timeout{};
  // The wait for the first byte of a request, the first or a later one
  // (zero: read_timeout).
  Duration first_byte_timeout{};
  // The TLS handshake, from the connection's accept (zero: read_timeout).
  Duration handshake_timeout{};
};

// Whom a full listener closes to take a new connection.
enum class MakeRoom {
  kNever,       // nobody: the new one is refused
  kHandshakes,  // an unfinished TLS handshake (HandshakeSources::Victim)
  kWaiting,     // one waiting for a request or a handshake, then one sending its head
};

class ConnectionState {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr Time kNever = Time::max();

  enum class Phase {
    kHandshake,  // TLS handshake
    kIdle,       // waiting for the first byte of a request
    kHead,       // reading a request's head
    kBody,       // reading its body
    kServing,    // the handler runs, or its answer is held or written
    kDraining,   // closing: what the client still sends is read and dropped
    kClosed,     // its socket is closed; it goes once its last operation returns
  };

  explicit ConnectionState(const ConnectionLimits& limits) : limits_(limits) {}

  Phase phase() const { return phase_; }
  // When the connection is closed, whatever it is doing.
  Time deadline() const { return deadline_; }
  // When the phase began.
  Time since() const { return since_; }
  // Waiting for a request (or for the handshake that precedes the first):
  // a shutdown closes it, as nothing is lost.
  bool Idle() const { return phase_ == Phase::kIdle || phase_ == Phase::kHandshake; }

  void StartHandshake(Time now);
  void AwaitRequest(Time now);
  // The first byte of a request has come.
  void StartRequest(Time now);
  void HeadDone();
  // The request is read: the handler runs and the answer is written.
  void StartServing(Time now);
  // Closing after a refusal or an unread body: a client still sending
  // would get a reset, and lose the answer, if the socket closed with its
  // bytes unread; they are read and dropped until the deadline or up to
  // kMaxDrained bytes.
  void StartDrain(Time now);
  void Closed() { phase_ = Phase::kClosed; }
  static constexpr Duration kDrainLinger = std::chrono::milliseconds(500);
  static constexpr std::size_t kMaxDrained = 16u << 20;

  // How much to read at once: a head in small reads, a body of known
  // length in reads as large as what is left of it (up to kBodyReadSize),
  // so that the common small request keeps within the small buffer.
  static constexpr std::size_t kReadSize = 8192;
  static constexpr std::size_t kBodyReadSize = 65536;
  static std::size_t ReadSize(bool in_body, std::uint64_t body_left);

  // "100 Continue" before a body, to a client that asked for it and has
  // not begun to send it. An HTTP/1.0 client cannot have asked: its
  // Expect is ignored.
  static bool SendsContinue(int version, bool expects_continue, bool body_begun);

  // A request may switch the connection to another protocol when it is
  // HTTP/1.1 (an HTTP/1.0 Upgrade is ignored) and its body was read whole:
  // bytes of a body left unread must never reach the new protocol.
  static bool MayUpgrade(const Request& req);

  // The hold of a failed answer until `asked` (nullopt: not held).
  std::optional<Time> HoldUntil(std::optional<Time> asked, Time now) const;
  // What the client did while its answer is held, and what to watch next.
  // Only a reset or a socket error means it is gone: one that has shut its
  // sending side (a half-close, as `nc -N` and simple HTTP/1.0 clients do)
  // still reads its answer.
  enum class PeerEvent {
    kData,         // bytes of a next request, now buffered
    kEndOfStream,  // it shut its sending side
    kError,        // a reset or a socket error
    kFalseAlarm,   // an error wait woke with no error on the socket
  };
  enum class Watch {
    kReads,    // read the socket
    kErrors,   // only wait for an error (its stream ended, or enough is buffered)
    kNothing,  // only the timer
    kGone,     // the client is gone: the hold ends and the answer is dropped
  };
  Watch StartHold() const;
  Watch OnPeerEvent(PeerEvent event, std::size_t buffered);
  // The most buffered while an answer is held; beyond it the socket is
  // no longer read until the answer is out.
  static constexpr std::size_t kMaxBufferedWhileHeld = 64 * 1024;
  // The client has shut its sending side: no request comes beyond those
  // already buffered.
  bool PeerClosed() const { return peer_closed_; }

  // How the answer goes out, once the handler has finished.
  struct AnswerPlan {
    int refusal = 0;          // nonzero: the server's own answer of this status instead
    bool upgrade = false;     // switch protocols after the answer
    bool keep_alive = false;  // read another request after it
    bool drain = false;       // drain before closing (the body was left unread)
  };
  // `buffered`: bytes of further requests already read.
  AnswerPlan PlanAnswer(const Request& req, bool request_keep_alive, bool upgrade_asked,
                        bool shutting_down, std::size_t buffered) const;

  // After a request, a buffer holding more room than this is given back
  // (unless much of the next requests is already in it), so that one large
  // request's room is not kept for the connection's life.
  static constexpr std::size_t kKeptBufferBytes = 16 * 1024;
  static bool ShrinksBuffer(std::size_t capacity, std::size_t size);

  // At a full listener that makes room for waiting ones (kWaiting): the
  // connection to close for a new one, nullopt when there is none. Those
  // waiting for a request go first, the longest waiting first; then those
  // still sending their head, the longest sending first (a request half
  // sent loses only itself). Never one whose request is read. Room made
  // from handshakes alone is HandshakeSources'.
  static std::optional<std::size_t> ChooseEviction(std::span<const ConnectionState* const> conns);

 private:
  void Enter(Phase phase, Time now, Duration limit);

  ConnectionLimits limits_;
  Phase phase_ = Phase::kHandshake;
  Time since_{};
  Time deadline_ = kNever;
  Time request_start_{};
  bool peer_closed_ = false;
};

}  // namespace brenvix::http
