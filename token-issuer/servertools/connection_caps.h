// How many connections each listener may hold: the caps follow the
// process's descriptor limit, which start-up first raises to its hard
// limit, and the main listener's unfinished TLS handshakes also the
// memory the process may use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/error.h"

namespace brenvix::servertools {

// Raises the soft descriptor limit to the hard one, as servers commonly
// do: the soft limit (often 1,024) is kept low for programs that hand
// descriptors to select(), which nothing here does.
Status RaiseDescriptorLimit();

// Caps on open connections, so that no listener takes every descriptor of
// the process (outbound calls need theirs too): the main listener may hold
// three quarters of what the descriptor limit leaves beside the server's
// own per-core descriptors, the readiness port a sixteenth of the limit
// (8 to 128).
std::size_t MainConnectionCap();
std::size_t ReadinessConnectionCap();
// The main listener's cap on unfinished TLS handshakes (HandshakeCapFor
// with this process's connection cap and memory).
std::size_t MainHandshakeCap();

// What one stalled handshake is allowed: it holds 75-88 KiB (the TLS
// session with its record buffers, the stream's buffers, the connection).
inline constexpr std::uint64_t kHandshakeBytes = 96 * 1024;
// The most handshakes the main listener keeps unfinished: 4,096 serve
// some 13,000 new clients a second that take 300 ms each, and hold at
// most 384 MiB.
inline constexpr std::size_t kMaxHandshakes = 4096;
// Unfinished handshakes take at most a sixteenth of the memory the process
// may use (the machine's, or its control group's when lower), between 16
// and kMaxHandshakes (memory 0: unknown), and never more than the
// connection cap.
std::size_t HandshakeCapFor(std::size_t connection_cap, std::uint64_t memory_bytes);
// What each I/O thread holds for itself, one per core the process may use:
// its event poll, wake-up and timer descriptors and its listening socket.
// Left out of the cap, or on many cores a low limit would be spent before
// the listener reached it.
inline constexpr std::size_t kDescriptorsPerCore = 4;
std::size_t MainConnectionCapFor(std::size_t descriptor_limit, std::size_t cores);

}  // namespace brenvix::servertools
