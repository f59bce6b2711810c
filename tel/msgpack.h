// A minimal MessagePack writer: the types the agent's trace payload uses
// (maps, arrays, strings, integers, floats, nil, booleans), always in their
// shortest standard form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvix::tel::msgpack {

class Writer {
 public:
  Writer& Nil();
  Writer& Bool(bool v);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Double(double v);
  Writer& String(std::string_view s);
  // Headers: the caller then writes `n` values (arrays) or `n` key/value
  // pairs (maps).
  Writer& ArrayHeader(std::uint32_t n);
  Writer& MapHeader(std::uint32_t n);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Clear() { out_.clear(); }
  void Reserve(std::size_t n) { out_.reserve(n); }

 private:
  void Byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void BigEndian(std::uint64_t v, int bytes);

  std::string out_;
};

}  // namespace brenvix::tel::msgpack
