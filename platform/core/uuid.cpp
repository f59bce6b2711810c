#include "platform/core/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace brenvix {

void RandomBytes(std::span<std::byte> out) {
  std::size_t done = 0;
  int failures = 0;
  while (done < out.size() && failures < 8) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      ++failures;
    }
  }
  if (done == out.size()) return;
  std::random_device rd;
  while (done < out.size()) {
    const unsigned int r = rd();
    const std::size_t k = std::min(sizeof r, out.size() - done);
    std::memcpy(out.data() + done, &r, k);
    done += k;
  }
}

namespace {

// Bumped in a forked child, whose copy of a thread's pool its parent also
// holds: the child draws afresh.
std::atomic<unsigned> fork_generation{0};

// Random bytes for identifiers, drawn from the system a pool at a time: an
// identifier per request costs no system call of its own.
struct IdPool {
  std::array<std::byte, 512> bytes;
  std::size_t used = bytes.size();
  unsigned generation = 0;

  void Take(std::span<std::byte> out) {
    const unsigned now = fork_generation.load(std::memory_order_relaxed);
    if (used + out.size() > bytes.size() || generation != now) {
      RandomBytes(bytes);
      used = 0;
      generation = now;
    }
    std::memcpy(out.data(), bytes.data() + used, out.size());
    std::memset(bytes.data() + used, 0, out.size());
    used += out.size();
  }
};

void TakeIdBytes(std::span<std::byte> out) {
  static const int registered = pthread_atfork(
      nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  (void)registered;
  thread_local IdPool pool;
  pool.Take(out);
}

}  // namespace

std::array<char, 36> NewUUIDChars() {
  std::array<std::byte, 16> b;
  TakeIdBytes(b);
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};  // version 4
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};  // variant 10xx
  // Two hex digits per byte from one table, the dashes in their places.
  static constexpr auto kHexPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = {kHex[v >> 4], kHex[v & 0xf]};
    return t;
  }();
  std::array<char, 36> s;
  char* p = s.data();
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::memcpy(p, kHexPairs[std::to_integer<unsigned>(b[i])].data(), 2);
    p += 2;
    if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
  }
  return s;
}

std::string NewUUID() {
  const std::array<char, 36> s = NewUUIDChars();
  return std::string(s.data(), s.size());
}

}  // namespace brenvix
