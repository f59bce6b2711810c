// What an HCL version-1 document decodes into when no schema guides it: the
// generic map of the reference decoder, with its distinction between a
// list of plain values and the list of maps that a block becomes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace brenvix::hcl1 {

class Value;
using Map = std::map<std::string, Value>;
using List = std::vector<Value>;
// The value of a block name: one map per occurrence of the block.
struct MapList {
  std::vector<Map> maps;
  friend bool operator==(const MapList&, const MapList&) = default;
};

class Value {
 public:
  using Variant = std::variant<std::string, std::int64_t, double, bool, List, MapList, Map>;

  Value() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> Value(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& get() const { return v_; }
  Variant& get() { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

}  // namespace brenvix::hcl1
