// The relay's sessions over the plain upgrade, driven by a script of ops
// (relay_script.h): raw frames, bursts, pings and empty frames, held and
// reset connections, the clock, and a mesh peer's watches, forwards and
// closes. Beyond not crashing: what the relay writes parses as frames, B
// gets what A sent and M forwarded it (all of it when B keeps up), a
// watcher hears of the clients that are there, pings and empty frames cost
// a few frames at most, and nothing of a connection stays after it.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz_input.h"
#include "fuzz/derp_session/relay_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brenvix::fuzz::NewInput();
  brenvix::fuzz::RelayScript script(/*websocket=*/false);
  script.Run(brenvix::fuzz::AsText(data, size));
  return 0;
}
