// Cache-Control values from key-set and API answers.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz_input.h"
#include "platform/cachecontrol/cache_control.h"

// Parses the input as a Cache-Control response value and traps on a negative max_age; a failed
// parse or absent max_age passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto directives = brenvix::cachecontrol::ParseResponse(brenvix::fuzz::AsText(data, size));
  if (directives && directives->max_age && *directives->max_age < 0) __builtin_trap();
  return 0;
}
