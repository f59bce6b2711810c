/*
 * Plays the Datadog agent for tests, with an HTTP server for traces and a loopback UDP socket for
 * metrics. Trace requests are recorded as they come and decoded from MessagePack only when Spans
 * is called. Datagrams are read by a background thread, which appends them to a shared list under
 * a mutex and wakes StatsdLines. That thread runs from construction until the destructor stops and
 * joins it.
 */
#include "tel/testing/fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/httpclient/testing/fake_server.h"

namespace brenvix::tel::testing {
namespace {

// Decodes MessagePack recursively: Value reads a type byte and hands over to the helper for that
// type, and all of them advance i_. It only views the bytes, which must outlive it. Truncated or
// unsupported input throws.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  nlohmann::json Value() {
    const std::uint8_t t = Byte();
    if (t <= 0x7f) return static_cast<std::uint64_t>(t);
    // Negative fixint: the byte is its own two's complement value, so 0xff is -1.
    if (t >= 0xe0) return static_cast<std::int64_t>(static_cast<std::int8_t>(t));
    // The short forms keep the length in the type byte's low bits: 0x82 is a map of two pairs,
    // 0xa5 a string of five bytes.
    if ((t & 0xf0) == 0x80) return Map(t & 0x0f);
    if ((t & 0xf0) == 0x90) return Array(t & 0x0f);
    if ((t & 0xe0) == 0xa0) return Str(t & 0x1f);
    switch (t) {
      case 0xc0:
        return nullptr;
      case 0xc2:
        return false;
      case 0xc3:
        return true;
      case 0xc4:
        return Bin(Uint(1));
      case 0xc5:
        return Bin(Uint(2));
      case 0xc6:
        return Bin(Uint(4));
      case 0xca:
        return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(Uint(4))));
      case 0xcb:
        return std::bit_cast<double>(Uint(8));
      case 0xcc:
        return Uint(1);
      case 0xcd:
        return Uint(2);
      case 0xce:
        return Uint(4);
      case 0xcf:
        return Uint(8);
      case 0xd0:
        // Narrowed to the encoded width first so that the sign carries over: 0xfe becomes -2, not
        // 254.
        return static_cast<std::int64_t>(static_cast<std::int8_t>(Uint(1)));
      case 0xd1:
        return static_cast<std::int64_t>(static_cast<std::int16_t>(Uint(2)));
      case 0xd2:
        return static_cast<std::int64_t>(static_cast<std::int32_t>(Uint(4)));
      case 0xd3:
        return static_cast<std::int64_t>(Uint(8));
      case 0xd9:
        return Str(Uint(1));
      case 0xda:
        return Str(Uint(2));
      case 0xdb:
        return Str(Uint(4));
      case 0xdc:
        return Array(Uint(2));
      case 0xdd:
        return Array(Uint(4));
      case 0xde:
        return Map(Uint(2));
      case 0xdf:
        return Map(Uint(4));
      default:
        throw std::runtime_error("msgpack: unsupported type byte");
    }
  }
  bool AtEnd() const { return i_ == b_.size(); }

 private:
  std::uint8_t Byte() {
    if (i_ >= b_.size()) throw std::runtime_error("msgpack: truncated");
    return static_cast<std::uint8_t>(b_[i_++]);
  }
  // Big-endian, as MessagePack stores its numbers: bytes 01 02 give 258.
  std::uint64_t Uint(int n) {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | Byte();
    return v;
  }
  nlohmann::json Str(std::uint64_t n) {
    // Compares with what is left, since i_ + n could wrap for a huge n; i_ never passes the end.
    if (b_.size() - i_ < n) throw std::runtime_error("msgpack: truncated string");
    std::string s(b_.substr(i_, n));
    i_ += n;
    return s;
  }
  // Binary data becomes an array of numbers. A length beyond the input ends in Byte's exception.
  nlohmann::json Bin(std::uint64_t n) {
    nlohmann::json a = nlohmann::json::array();
    for (std::uint64_t k = 0; k < n; ++k) a.push_back(Byte());
    return a;
  }
  nlohmann::json Array(std::uint64_t n) {
    nlohmann::json a = nlohmann::json::array();
    for (std::uint64_t k = 0; k < n; ++k) a.push_back(Value());
    return a;
  }
  // Keys must be strings to fit a JSON object. If one repeats, the last value wins.
  nlohmann::json Map(std::uint64_t n) {
    nlohmann::json m = nlohmann::json::object();
    for (std::uint64_t k = 0; k < n; ++k) {
      nlohmann::json key = Value();
      if (!key.is_string()) throw std::runtime_error("msgpack: map key is not a string");
      m[key.get<std::string>()] = Value();
    }
    return m;
  }

  std::string_view b_;
  std::size_t i_ = 0;
};

}  // namespace

// Accepts exactly one value; leftover bytes are an error.
nlohmann::json DecodeMsgpack(std::string_view bytes) {
  Reader r(bytes);
  nlohmann::json v = r.Value();
  if (!r.AtEnd()) throw std::runtime_error("msgpack: trailing bytes");
  return v;
}

// The HTTP side answers every request with 200 and an empty rate table. mu guards lines; the
// socket and port are set before the thread starts and need no lock.
struct FakeAgent::Impl {
  httpclient::testing::FakeServer http{[](const httpclient::testing::RecordedRequest&) {
    return httpclient::testing::FakeResponse::Json(200, R"({"rate_by_service":{}})");
  }};
  int udp = -1;
  std::uint16_t udp_port = 0;
  std::atomic<bool> stop{false};
  std::thread reader;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
};

FakeAgent::FakeAgent() : impl_(std::make_unique<Impl>()) {
  impl_->udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back below.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("fake agent: cannot bind UDP");
  }
  socklen_t len = sizeof a;
  ::getsockname(impl_->udp, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->udp_port = ntohs(a.sin_port);
  // Captures the heap-held Impl, which stays alive until the destructor has joined the thread.
  impl_->reader = std::thread([impl = impl_.get()] {
    // Larger than any UDP payload, so no datagram is cut short.
    char buf[65536];
    while (!impl->stop.load()) {
      pollfd p{impl->udp, POLLIN, 0};
      // The 50 ms timeout lets the loop notice stop; a plain recv would block for as long as
      // nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(impl->udp, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard lock(impl->mu);
      impl->lines.emplace_back(buf, static_cast<std::size_t>(n));
      impl->cv.notify_all();
    }
  });
}

FakeAgent::~FakeAgent() {
  impl_->stop.store(true);
  // Joined before the close, so the reader never polls a descriptor that is closed or reused.
  impl_->reader.join();
  ::close(impl_->udp);
}

std::uint16_t FakeAgent::trace_port() const { return impl_->http.port(); }
std::uint16_t FakeAgent::statsd_port() const { return impl_->udp_port; }
std::string FakeAgent::StatsdAddr() const { return "127.0.0.1:" + std::to_string(impl_->udp_port); }

std::vector<std::string> FakeAgent::TracePaths() const {
  std::vector<std::string> out;
  for (const auto& r : impl_->http.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// One entry per request in the order of TracePaths, so the two can be matched by index.
std::vector<std::string> FakeAgent::TraceHeader(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& r : impl_->http.Requests()) out.push_back(r.Header(name));
  return out;
}

// A payload is an array of chunks, each an array of spans; they are flattened in order of arrival.
// Every recorded request is decoded, so a body that is not MessagePack throws.
std::vector<nlohmann::json> FakeAgent::Spans() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : impl_->http.Requests()) {
    nlohmann::json payload = DecodeMsgpack(r.body);
    for (const auto& chunk : payload) {
      for (const auto& span : chunk) out.push_back(span);
    }
  }
  return out;
}

// Returns a copy of all lines so far, not just n: fewer if the time runs out, more if extra ones
// came. Callers have to check the content themselves.
std::vector<std::string> FakeAgent::StatsdLines(std::size_t n,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->lines.size() >= n; });
  return impl_->lines;
}

}  // namespace brenvix::tel::testing
