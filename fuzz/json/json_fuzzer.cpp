// The JSON reader every request body and answer goes through: the faithful
// document tree and the two nlohmann forms must agree on what is JSON and
// on the tree, with nlohmann's own reader on what JSON is and the tree it
// holds, and the writer's text of a tree must read back as that tree.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz/common/fuzz_input.h"
#include "fuzz/common/reach.h"
#include "platform/core/json_parser.h"
#include "platform/core/json_reader.h"

namespace {

// The reader's virtual interface, which takes events one at a time.
class CountEvents final : public brenvix::json::ReadEvents {
 public:
  std::size_t count = 0;
  void Null() override { ++count; }
  void Bool(bool) override { ++count; }
  void Int(std::int64_t) override { ++count; }
  void Uint(std::uint64_t) override { ++count; }
  void Double(double, std::string_view) override { ++count; }
  void String(std::string) override { ++count; }
  void Key(std::string) override { ++count; }
  void BeginObject() override { ++count; }
  void EndObject() override { ++count; }
  void BeginArray() override { ++count; }
  void EndArray() override { ++count; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brenvix::fuzz::NewInput();
  auto text = brenvix::fuzz::AsText(data, size);
  // The service's own depth bound.
  const brenvix::json::ParseOptions opts;
  auto doc = brenvix::json::ParseDocument(text, opts);
  auto tree = brenvix::json::Parse(text, opts);
  auto ordered = brenvix::json::ParseOrdered(text, opts);
  if (tree.has_value() != ordered.has_value()) __builtin_trap();
  if (tree.has_value() != doc.has_value()) __builtin_trap();
  CountEvents events;
  auto read = brenvix::json::Read(text, opts.max_depth, events);
  if (read.has_value() != doc.has_value()) __builtin_trap();
  if (!doc && (read.error().Message() != doc.error().Message() ||
               tree.error().Message() != doc.error().Message())) {
    __builtin_trap();
  }
  if (doc) {
    // The two builders agree, and the writer's text of the tree reads back
    // as the same tree.
    if (brenvix::json::ToNlohmann(*doc) != *tree) __builtin_trap();
    auto again = brenvix::json::ParseDocument(brenvix::json::Encode(*doc), opts);
    if (!again || !(*again == *doc)) __builtin_trap();
  }
  const bool too_deep = !tree && tree.error().Message().starts_with("json: nesting exceeds");
  if (too_deep) brenvix::fuzz::Reach("depth bound");
  // nlohmann's reader stops at a NUL byte, where ours reads the whole text.
  if (!too_deep && text.find('\0') == std::string_view::npos) {
    auto oracle = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (oracle.is_discarded() == tree.has_value()) __builtin_trap();
    if (tree && *tree != oracle) __builtin_trap();
  }
  return 0;
}
