/*
 * Builds numbers, keeping whole doubles that fit 64 bits as integers, and renders them and type
 * names as text.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/hcl2/value.h"

namespace brenvix::hcl2 {

Number Number::Float(double v) {
  // Whole values within 64 bits stay exact, so 1e3 decodes as an integer.
  if (std::isfinite(v) && std::trunc(v) == v && v >= -9223372036854775808.0 &&
      v < 9223372036854775808.0) {
    return Int(static_cast<std::int64_t>(v));
  }
  return {false, 0, v};
}

std::string Number::Text() const {
  if (is_int) return std::to_string(i);
  return fmt::format("{}", d);
}

const char* Value::TypeName() const {
  // The indices follow the alternatives' order in Variant.
  switch (v_.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2: return "number";
    case 3: return "string";
    case 4: return "tuple";
    default: return "object";
  }
}

}  // namespace brenvix::hcl2
