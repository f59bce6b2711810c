/*
 * Appends MessagePack values to one byte string. Integers, strings and headers take the smallest
 * size class that fits: a marker byte, then the number or length with its most significant byte
 * first, while small ones fit in the marker itself. Methods return the writer, so calls can be
 * chained.
 */
#include "tel/msgpack.h"

#include <bit>

namespace brenvix::tel::msgpack {

// For v = 300 and bytes = 2 this writes 01 then 2c; higher bytes of v are dropped, so the caller
// picks a width that fits.
void Writer::BigEndian(std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) Byte(static_cast<std::uint8_t>(v >> (8 * i)));
}

Writer& Writer::Nil() {
  Byte(0xc0);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Byte(v ? 0xc3 : 0xc2);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  if (v < 0x80) {
    Byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    Byte(0xcc);
    BigEndian(v, 1);
  } else if (v <= 0xffff) {
    Byte(0xcd);
    BigEndian(v, 2);
  } else if (v <= 0xffffffffu) {
    Byte(0xce);
    BigEndian(v, 4);
  } else {
    Byte(0xcf);
    BigEndian(v, 8);
  }
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  if (v >= 0) return Uint(static_cast<std::uint64_t>(v));
  // Two's complement: -33 ends in 0xdf, so that low byte after 0xd0 is enough, and -32 ends in
  // 0xe0, its own marker.
  const auto u = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    Byte(static_cast<std::uint8_t>(u));
  } else if (v >= INT8_MIN) {
    Byte(0xd0);
    BigEndian(u, 1);
  } else if (v >= INT16_MIN) {
    Byte(0xd1);
    BigEndian(u, 2);
  } else if (v >= INT32_MIN) {
    Byte(0xd2);
    BigEndian(u, 4);
  } else {
    Byte(0xd3);
    BigEndian(u, 8);
  }
  return *this;
}

Writer& Writer::Double(double v) {
  Byte(0xcb);
  BigEndian(std::bit_cast<std::uint64_t>(v), 8);
  return *this;
}

Writer& Writer::String(std::string_view s) {
  const std::uint64_t n = s.size();
  if (n < 32) {
    // The length sits in the low five bits: "ab" starts with 0xa2.
    Byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    Byte(0xd9);
    BigEndian(n, 1);
  } else if (n <= 0xffff) {
    Byte(0xda);
    BigEndian(n, 2);
  } else {
    Byte(0xdb);
    BigEndian(n, 4);
  }
  out_.append(s);
  return *this;
}

Writer& Writer::ArrayHeader(std::uint32_t n) {
  if (n < 16) {
    Byte(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    Byte(0xdc);
    BigEndian(n, 2);
  } else {
    Byte(0xdd);
    BigEndian(n, 4);
  }
  return *this;
}

Writer& Writer::MapHeader(std::uint32_t n) {
  if (n < 16) {
    Byte(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    Byte(0xde);
    BigEndian(n, 2);
  } else {
    Byte(0xdf);
    BigEndian(n, 4);
  }
  return *this;
}

}  // namespace brenvix::tel::msgpack
