// The system's own JSON output: compact, HTML-safe escapes (<, >, & as
// \u003c \u003e \u0026), U+2028/U+2029 escaped, invalid UTF-8 written as
// U+FFFD, numbers in their shortest round-trip form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brenvix::json {

// Appends `s` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Appends a float the way the system writes numbers: the shortest digits
// that read back to the same double, exponent form below 1e-6 and from 1e21
// on ("1e+21", "1e-7"), else plain decimals padded with zeros
// ("12345678901234567000"); -0 keeps its sign. NaN and infinities have no
// JSON form; they are written as null.
void AppendDouble(std::string& out, double v);

// Compact text of a parsed value. Objects of nlohmann::json come out with
// their keys in ascending byte order; ordered_json keeps document order.
std::string Dump(const nlohmann::json& v);
std::string Dump(const nlohmann::ordered_json& v);

// A streaming writer for hand-built output; callers write object members in
// the order they want them (sorted, where the format demands it).
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts already-encoded JSON as one value.
  Writer& Raw(std::string_view encoded);

  // Room for `n` bytes of output, for callers that know about how long it gets.
  Writer& Reserve(std::size_t n) {
    out_.reserve(n);
    return *this;
  }

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  std::string out_;
  // One flag per open container, set while it has no member yet: the first
  // 64 levels in a word (no allocation for the output the system writes),
  // deeper ones in `deeper_`.
  std::uint64_t first_bits_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> deeper_;
  bool after_key_ = false;
};

}  // namespace brenvix::json
