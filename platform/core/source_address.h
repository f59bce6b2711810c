// Where a connection comes from, as limits shared between clients count
// it, and how a request's source travels with its context to the parts
// that share their room among sources.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/context.h"

namespace brenvix {

// An IPv4 address whole (an IPv4-mapped IPv6 address as that IPv4 one),
// an IPv6 address by its /64, the least a network hands one site or
// subscriber, so that one host cannot pass for many with the addresses of
// its own prefix.
class SourceAddress {
 public:
  SourceAddress() = default;
  static SourceAddress V4(const std::array<std::uint8_t, 4>& a) {
    SourceAddress s;
    s.bytes_[10] = s.bytes_[11] = 0xff;
    std::copy(a.begin(), a.end(), s.bytes_.begin() + 12);
    return s;
  }
  static SourceAddress V6(const std::array<std::uint8_t, 16>& a) {
    SourceAddress s;
    std::copy(a.begin(), a.end(), s.bytes_.begin());
    // A mapped IPv4 address (::ffff:a.b.c.d, as a dual-stack listener sees
    // IPv4 clients) stays whole: its /64 would hold every IPv4 client.
    const bool mapped =
        std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        a[10] == 0xff && a[11] == 0xff;
    if (!mapped) std::fill(s.bytes_.begin() + 8, s.bytes_.end(), 0);
    return s;
  }
  auto operator<=>(const SourceAddress&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};  // an IPv4 one in its mapped form
};

inline constexpr std::string_view kRequestSourceKey = "brenvix.request-source";

// `ctx` with the source of the request it serves.
inline Context WithRequestSource(const Context& ctx, const SourceAddress& source) {
  return ctx.WithValue(std::string(kRequestSourceKey), source);
}

// The source of the request `ctx` serves, or null when it serves none.
inline const SourceAddress* RequestSourceOf(const Context& ctx) {
  return ctx.ValueAs<SourceAddress>(kRequestSourceKey);
}

}  // namespace brenvix
