// The strict JSON reader (RFC 8259) under every parse of platform/core: it
// checks the text and hands each value it reads to an event handler, which
// builds whatever tree it needs. One pass, no recursion, no copy of a string
// that holds no escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::json {

class ReadEvents {
 public:
  virtual ~ReadEvents() = default;
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  // Integers written without fraction or exponent: negative ones that fit 64
  // signed bits, and non-negative ones that fit 64 unsigned bits. Any other
  // number is a Double, with its text as written.
  virtual void Int(std::int64_t i) = 0;
  virtual void Uint(std::uint64_t u) = 0;
  virtual void Double(double d, std::string_view literal) = 0;
  virtual void String(std::string s) = 0;
  // The key of the object member whose value comes next.
  virtual void Key(std::string k) = 0;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
};

// Reads the whole of `text`: one value, with white space around it and an
// optional UTF-8 byte order mark before it. Strings must be valid UTF-8 and
// escapes must name whole code points (a high surrogate with its low one).
// Containers nested deeper than `max_depth` are refused. A number beyond the
// range of a double is refused; one below it reads as what strtod gives.
// On an error, events already sent stand and no more are sent.
Result<void> Read(std::string_view text, std::size_t max_depth, ReadEvents& events);

}  // namespace brenvix::json
