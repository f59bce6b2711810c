// STUN datagrams as anyone on the internet may send them to the relay's
// STUN port. A request that is answered must be one the overlay's clients
// send: its FINGERPRINT covers every byte, so no one-bit change of it is
// answered, and its answer is never larger than it by more than an IPv6
// address's extra room. The answer carries the request's transaction id
// and the address it was sent from.
//
// The first byte picks what the rest is: even, the datagram as it is; odd,
// a datagram whose FINGERPRINT the target makes right (the last attribute's
// value when that is a 4-byte FINGERPRINT, else one appended), so that
// mutations of the other bytes still reach the answer. The server checks
// no MESSAGE-INTEGRITY.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/common/fuzz_input.h"
#include "fuzz/common/reach.h"
#include "platform/derp/stun.h"

namespace {

namespace stun = brenvix::derp::stun;

std::uint16_t Get16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 |
                                    static_cast<unsigned char>(s[at + 1]));
}

void Put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v);
}

void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  Put16(s, at, static_cast<std::uint16_t>(v >> 16));
  Put16(s, at + 2, static_cast<std::uint16_t>(v));
}

// `p` with a FINGERPRINT over the bytes before it.
std::string Sealed(std::string p) {
  std::size_t at = 20, last_at = 0;
  while (at + 4 <= p.size()) {
    last_at = at;
    at += 4 + ((std::size_t{Get16(p, at + 2)} + 3) & ~std::size_t{3});
  }
  if (at != p.size() || last_at == 0 || Get16(p, last_at) != stun::kAttrFingerprint ||
      Get16(p, last_at + 2) != 4) {
    last_at = p.size();
    p.append(8, '\0');
    Put16(p, last_at, stun::kAttrFingerprint);
    Put16(p, last_at + 2, 4);
  }
  Put32(p, last_at + 4,
        stun::Crc32(std::string_view(p).substr(0, last_at)) ^ stun::kFingerprintXor);
  return p;
}

// The answer to `tx` for `addr`: its transaction id and its address
// decoded again.
void CheckAnswer(const stun::TxID& tx, const sockaddr_storage& addr, std::size_t request_size,
                 std::size_t extra) {
  const std::string a = stun::BindingResponse(tx, addr);
  if (a.size() > request_size + extra) __builtin_trap();
  if (Get16(a, 0) != stun::kBindingSuccess || Get16(a, 2) != a.size() - 20) __builtin_trap();
  if (std::memcmp(a.data() + 8, tx.data(), tx.size()) != 0) __builtin_trap();
  if (Get16(a, 20) != stun::kAttrXorMappedAddress || Get16(a, 22) != a.size() - 24) {
    __builtin_trap();
  }
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i)
    mask[i] = static_cast<std::uint8_t>(stun::kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, tx.data(), 12);
  const std::size_t n = a.size() - 28;
  for (std::size_t i = 0; i < n; ++i) {
    const auto got = static_cast<std::uint8_t>(a[28 + i] ^ mask[i]);
    const std::uint8_t* want = addr.ss_family == AF_INET
                                   ? reinterpret_cast<const std::uint8_t*>(
                                         &reinterpret_cast<const sockaddr_in&>(addr).sin_addr)
                                   : reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr.s6_addr;
    if (got != want[i]) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brenvix::fuzz::NewInput();
  if (size == 0) return 0;
  std::string p(brenvix::fuzz::AsText(data + 1, size - 1));
  if (data[0] & 1) p = Sealed(std::move(p));
  auto tx = stun::ParseBindingRequest(p);
  if (!tx) return 0;
  brenvix::fuzz::Reach("answer checks");
  if (std::memcmp(tx->data(), p.data() + 8, tx->size()) != 0) __builtin_trap();
  // The shortest request answered: header, SOFTWARE, FINGERPRINT.
  if (p.size() < 40) __builtin_trap();
  if (p.size() <= 512) {
    for (std::size_t bit = 0; bit < 8 * p.size(); ++bit) {
      std::string flipped = p;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      if (stun::ParseBindingRequest(flipped)) __builtin_trap();
    }
  }
  sockaddr_storage v4{};
  auto& a4 = reinterpret_cast<sockaddr_in&>(v4);
  a4.sin_family = AF_INET;
  a4.sin_port = htons(41641);
  inet_pton(AF_INET, "203.0.113.7", &a4.sin_addr);
  CheckAnswer(*tx, v4, p.size(), 0);
  sockaddr_storage v6{};
  auto& a6 = reinterpret_cast<sockaddr_in6&>(v6);
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(41641);
  inet_pton(AF_INET6, "2001:db8::7", &a6.sin6_addr);
  CheckAnswer(*tx, v6, p.size(), 4);
  return 0;
}
