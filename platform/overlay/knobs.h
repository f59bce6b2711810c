// The overlay library's debug settings: read from the process environment
// unless set through SetKnob, which also writes them to the environment.
#pragma once

#include <string>
#include <string_view>

namespace brenvix::overlay {

// Leave the host's local addresses out of the endpoints offered to peers.
inline constexpr std::string_view kKnobOmitLocalAddrs = "OVERLAY_DEBUG_OMIT_LOCAL_ADDRS";
// Speak to the relay over plain HTTP instead of TLS.
inline constexpr std::string_view kKnobUseDERPHTTP = "OVERLAY_DEBUG_USE_DERP_HTTP";

void SetKnob(std::string_view name, std::string_view value);
// "1", "t", "true" (any case) are true.
bool KnobBool(std::string_view name);

}  // namespace brenvix::overlay
