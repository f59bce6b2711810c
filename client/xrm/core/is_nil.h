// IsNil: the presence test of optional values. True for no value at all, for
// an empty reference (null pointer, empty optional, empty function), for an
// any-value holding JSON null (the dynamic value that holds nothing) and for
// a fixed-size array whose elements are all zero; false for everything else,
// an empty but existing list or map, the number 0 and the empty text
// included.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/json_reader.h"

namespace xrm {

inline bool IsNil(std::nullptr_t) { return true; }
inline bool IsNil(std::nullopt_t) { return true; }
template <typename T>
bool IsNil(T* p) {
  return p == nullptr;
}
template <typename T>
bool IsNil(const std::optional<T>& o) {
  return !o.has_value();
}
template <typename T>
bool IsNil(const std::shared_ptr<T>& p) {
  return p == nullptr;
}
template <typename T>
bool IsNil(const std::unique_ptr<T>& p) {
  return p == nullptr;
}
template <typename F>
bool IsNil(const std::function<F>& f) {
  return !f;
}
inline bool IsNil(const brenvix::json::Value& v) { return v.IsNull(); }
template <typename T, std::size_t N>
bool IsNil(const std::array<T, N>& a) {
  for (const T& e : a) {
    if (!(e == T{})) return false;
  }
  return true;
}
template <typename T>
bool IsNil(const T&) {
  return false;
}

}  // namespace xrm
