/*
 * Lets callers parse through the ReadEvents interface: Read wraps the caller's object in a
 * Forward, the parser loop reports to that, and each event goes straight on. The loop's Result is
 * returned unchanged.
 */
#include "platform/core/json_parser.h"

#include "platform/core/json_parser_loop.h"

namespace brenvix::json {
namespace {

// The loop's events passed on to the virtual interface, strings as their
// own copies.
class Forward {
 public:
  explicit Forward(ReadEvents& events) : ev_(events) {}
  void Null() { ev_.Null(); }
  void Bool(bool b) { ev_.Bool(b); }
  void Int(std::int64_t i) { ev_.Int(i); }
  void Uint(std::uint64_t u) { ev_.Uint(u); }
  void Double(double d, std::string_view literal) { ev_.Double(d, literal); }
  void String(std::string_view s) { ev_.String(std::string(s)); }
  void Key(std::string_view k) { ev_.Key(std::string(k)); }
  void BeginObject() { ev_.BeginObject(); }
  void EndObject() { ev_.EndObject(); }
  void BeginArray() { ev_.BeginArray(); }
  void EndArray() { ev_.EndArray(); }

 private:
  // Borrowed, so it must outlive this object; Read keeps the Forward within one call.
  ReadEvents& ev_;
};

}  // namespace

Result<void> Read(std::string_view text, std::size_t max_depth, ReadEvents& events) {
  Forward forward(events);
  return internal::ReadWith(text, max_depth, forward);
}

}  // namespace brenvix::json
