// The configuration file: HCL v1 as the parser reads it, then as the
// settings codec decodes it (blocks flattened) and writes it back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/common/fuzz_input.h"
#include "fuzz/common/reach.h"
#include "platform/hcl1/hcl1.h"
#include "token-issuer/hclconfig/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brenvix::fuzz::NewInput();
  if (size > 64 * 1024) return 0;
  auto text = brenvix::fuzz::AsText(data, size);
  if (auto parsed = brenvix::hcl1::Parse(text); parsed) {
    brenvix::fuzz::Reach("parsed");
  } else if (parsed.error().Message().find("nesting too deep") != std::string::npos) {
    brenvix::fuzz::Reach("depth bound");
  }
  brenvix::hclconfig::Codec codec;
  brenvix::settings::Map map;
  if (codec.Decode(text, map)) {
    (void)codec.Encode(map);
  }
  return 0;
}
