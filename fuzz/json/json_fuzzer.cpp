// The JSON reader every request body and answer goes through: the faithful
// document tree and the two nlohmann forms must agree on what is JSON, and
// with nlohmann's own reader, on what JSON is and the tree it holds.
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
  if (tree.has_value() != doc.has_value()) __builtin_trap();
  const bool too_deep = !tree && tree.error().Message().starts_with("json: nesting exceeds");
  // nlohmann's reader stops at a NUL byte, where ours reads the whole text.
  if (!too_deep && text.find('\0') == std::string_view::npos) {
    auto oracle = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (oracle.is_discarded() == tree.has_value()) __builtin_trap();
    if (tree && *tree != oracle) __builtin_trap();
  }
  return 0;
}
