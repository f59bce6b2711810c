// A configuration value as a file or the environment gives it: nothing,
// text, integer, float, boolean, a list of values or a nested map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace brenvix::settings {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, std::int64_t, double, bool, List, Map>;

  Value() = default;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(bool b) : v_(b) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  const Variant& get() const { return v_; }
  Variant& get() { return v_; }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  const Map* AsMap() const { return std::get_if<Map>(&v_); }
  Map* AsMap() { return std::get_if<Map>(&v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

}  // namespace brenvix::settings
