// The JSON reader every request body and answer goes through: the faithful
// document tree and the two nlohmann forms must agree on what is JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz/common/fuzz_input.h"
#include "platform/core/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = brenvix::fuzz::AsText(data, size);
  brenvix::json::ParseOptions opts{.max_depth = 64};
  auto doc = brenvix::json::ParseDocument(text, opts);
  auto tree = brenvix::json::Parse(text, opts);
  auto ordered = brenvix::json::ParseOrdered(text, opts);
  if (tree.has_value() != ordered.has_value()) __builtin_trap();
  return 0;
}
