// A handshake initiation that passes the device's first check and no other:
// random contents with a valid mac1 for `to` at `now`, as a flood sends.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/core/clock.h"
#include "platform/overlay/cookie.h"
#include "platform/overlay/crypto.h"
#include "platform/overlay/noise.h"

namespace brenvix::overlay::testing {

inline std::string ForgedInitiation(const wg::Key& to, TimePoint now) {
  std::string msg(wg::kInitiationSize, '\0');
  wg::PutU32(msg, 0, wg::kInitiation);
  const std::size_t mac1 = wg::Mac1Offset(wg::AsBytes(msg));
  wg::RandomBytes(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(msg.data()) + 4, mac1 - 4));
  wg::CookieGenerator(to).AddMacs(msg, now);
  return msg;
}

}  // namespace brenvix::overlay::testing
