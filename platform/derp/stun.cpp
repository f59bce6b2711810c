/*
 * Listen binds a UDP socket, and Serve then loops over it on the calling thread until the context
 * ends. A datagram goes through ParseBindingRequest, and only when that yields a transaction id
 * does BindingResponse build an answer for the address it came from. Listen has to succeed first,
 * since Serve returns an error without a socket. Parsing and building keep no state and work on
 * strings of network-order bytes; the Server owns the descriptor until its destructor closes it.
 * The counters are atomics, so other threads can read them while Serve runs.
 */
#include "platform/derp/stun.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/socket_conn.h"

namespace brenvix::derp::stun {
namespace {

// Big-endian read with no bounds check: the caller must know that i + 1 lies inside p. The cast to
// unsigned char keeps a byte such as 0xA4 from being sign-extended over the other half.
std::uint16_t Get16(std::string_view p, std::size_t i) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[i]) << 8 |
                                    static_cast<unsigned char>(p[i + 1]));
}
std::uint32_t Get32(std::string_view p, std::size_t i) {
  return std::uint32_t(Get16(p, i)) << 16 | Get16(p, i + 2);
}
void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace

std::uint32_t Crc32(std::string_view data) {
  // Built on the first call; the language runs a static's initializer once even when threads
  // arrive together.
  static const std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones makes leading zero bytes count; from zero they would leave the register
  // at zero.
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = kTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::expected<TxID, Refusal> ParseBindingRequest(std::string_view p) {
  // The size test must come first: it keeps the reads of the type, the cookie and the id within
  // the packet.
  if (p.size() < 20 || (static_cast<unsigned char>(p[0]) & 0xC0) != 0 ||
      Get32(p, 4) != kMagicCookie) {
    return std::unexpected(Refusal::kNotStun);
  }
  if (Get16(p, 0) != kBindingRequest) return std::unexpected(Refusal::kNotBindingRequest);
  bool software = false;
  std::size_t last_at = 0;
  std::uint16_t last_type = 0, last_len = 0;
  for (std::size_t at = 20; at < p.size();) {
    if (p.size() - at < 4) return std::unexpected(Refusal::kMalformedAttributes);
    const std::uint16_t type = Get16(p, at);
    const std::uint16_t len = Get16(p, at + 2);
    // Values are padded to a multiple of four: 7 gives 8, 8 stays 8, and 0xFFFF gives 65536, which
    // size_t holds.
    const std::size_t padded = (std::size_t{len} + 3) & ~std::size_t{3};
    // at never passes p.size(), so the subtraction cannot wrap, and the loop ends only when the
    // attributes reach the end of the packet exactly.
    if (p.size() - at - 4 < padded) return std::unexpected(Refusal::kMalformedAttributes);
    if (type == kAttrSoftware && p.substr(at + 4, len) == kClientSoftware) software = true;
    last_at = at;
    last_type = type;
    last_len = len;
    at += 4 + padded;
  }
  // The order of these checks decides the reason reported: a bare header lacks both attributes and
  // is refused as kWrongSoftware.
  if (!software) return std::unexpected(Refusal::kWrongSoftware);
  if (last_type != kAttrFingerprint || last_len != 4) {
    return std::unexpected(Refusal::kNoFingerprint);
  }
  // The CRC covers everything before the last attribute, header included. With a 12-byte SOFTWARE
  // attribute after the header, last_at is 32, so 32 bytes are summed.
  if (Get32(p, last_at + 4) != (Crc32(p.substr(0, last_at)) ^ kFingerprintXor)) {
    return std::unexpected(Refusal::kWrongFingerprint);
  }
  TxID tx;
  std::memcpy(tx.data(), p.data() + 8, tx.size());
  return tx;
}

std::string BindingResponse(const TxID& tx, const sockaddr_storage& addr) {
  // The attribute value is built first because both length fields written below depend on its
  // size.
  std::string attr;
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    const std::uint16_t port = ntohs(a6.sin6_port);
    // A socket open to both families reports IPv4 senders as ::ffff:a.b.c.d, so the IPv4 address
    // is the last four bytes.
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      std::uint32_t v4;
      std::memcpy(&v4, a6.sin6_addr.s6_addr + 12, 4);
      Put16(attr, 0x0001);
      Put16(attr, port ^ (kMagicCookie >> 16));
      Put32(attr, ntohl(v4) ^ kMagicCookie);
    } else {
      Put16(attr, 0x0002);
      Put16(attr, port ^ (kMagicCookie >> 16));
      // An IPv6 address is masked with 16 bytes: the cookie in network order (0x21, 0x12, 0xA4,
      // 0x42), then the 12 bytes of the transaction id.
      std::uint8_t mask[16];
      for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
      std::memcpy(mask + 4, tx.data(), 12);
      for (int i = 0; i < 16; ++i) attr += static_cast<char>(a6.sin6_addr.s6_addr[i] ^ mask[i]);
    }
  } else {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    Put16(attr, 0x0001);
    Put16(attr, ntohs(a4.sin_port) ^ (kMagicCookie >> 16));
    Put32(attr, ntohl(a4.sin_addr.s_addr) ^ kMagicCookie);
  }
  std::string out;
  Put16(out, kBindingSuccess);
  // Counts what follows the 20-byte header: 4 + 8 = 12 for IPv4, 4 + 20 = 24 for IPv6. Both values
  // are multiples of four, so no padding is needed.
  Put16(out, static_cast<std::uint16_t>(4 + attr.size()));
  Put32(out, kMagicCookie);
  out.append(reinterpret_cast<const char*>(tx.data()), tx.size());
  Put16(out, kAttrXorMappedAddress);
  Put16(out, static_cast<std::uint16_t>(attr.size()));
  out += attr;
  return out;
}

Server::~Server() {
  if (fd_ >= 0) ::close(fd_);
}

Status Server::Listen(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  int port = 0;
  for (char c : hp->second) {
    // Testing the bound before each multiplication keeps port at 655359 or less, so it cannot
    // overflow. The last digit is only judged after the loop: 99999 passes here and fails there.
    if (c < '0' || c > '9' || port > 65535) return Failf("invalid port {}", hp->second);
    port = port * 10 + (c - '0');
  }
  if (hp->second.empty() || port > 65535) return Failf("invalid port {}", hp->second);
  sockaddr_storage ss{};
  socklen_t len;
  int fd;
  if (hp->first.empty()) {
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failf("socket: {}", std::strerror(errno));
    // Turning IPV6_V6ONLY off lets this one socket receive IPv4 datagrams as well.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    a6.sin6_addr = in6addr_any;
    len = sizeof a6;
  } else {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failf("socket: {}", std::strerror(errno));
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, hp->first.c_str(), &a4.sin_addr) != 1) {
      ::close(fd);
      return Failf("invalid IPv4 address {}", hp->first);
    }
    len = sizeof a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The message is made before close, which may change errno.
    Error e = Error::New("bind: {}", std::strerror(errno));
    ::close(fd);
    return Fail(e);
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back from the bound socket, since port 0 lets the kernel choose one.
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  fd_ = fd;
  return {};
}

Status Server::Serve() {
  if (fd_ < 0) return Failf("stun: not listening");
  char buf[2048];
  while (!ctx_.Done()) {
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms limit bounds how long an ended context goes unnoticed on a quiet socket.
    const int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) return Failf("stun: poll: {}", std::strerror(errno));
    // Covers both a time-out and an interrupted poll; either way the context is looked at again.
    if (n <= 0) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const ssize_t got =
        ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Failf("stun: read: {}", std::strerror(errno));
    }
    auto tx = ParseBindingRequest(std::string_view(buf, static_cast<std::size_t>(got)));
    if (!tx) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::string resp = BindingResponse(*tx, from);
    // Counted before the send, so the count is already raised when the reply goes out.
    answered_.fetch_add(1, std::memory_order_relaxed);
    ::sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
  return {};
}

}  // namespace brenvix::derp::stun
