// The relay's sessions over the WebSocket layer, driven by the script of
// the plain target (relay_script.h), with raw WebSocket frames, pings and
// closes among its ops. Beyond not crashing: what the relay writes parses
// as server WebSocket frames carrying relay frames, B gets what A sent and
// M forwarded it (all of it when B keeps up; a sender that reads nothing
// reads what waits for it before that is judged, since the layer rightly
// stops reading it while its pong waits), pings never read and empty
// frames cost a few frames at most, and nothing of a connection stays
// after it.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz_input.h"
#include "fuzz/derp_session/relay_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brenvix::fuzz::NewInput();
  brenvix::fuzz::RelayScript script(/*websocket=*/true);
  script.Run(brenvix::fuzz::AsText(data, size));
  return 0;
}
