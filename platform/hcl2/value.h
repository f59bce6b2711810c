// A constant value of HCL's type system, as far as constant expressions go:
// null, bool, number, string, tuple and object.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brenvix::hcl2 {

// A number: exact when it is a whole number within 64 bits, else a double.
struct Number {
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0;

  static Number Int(std::int64_t v) { return {true, v, static_cast<double>(v)}; }
  static Number Float(double v);
  double AsDouble() const { return is_int ? static_cast<double>(i) : d; }
  // The decimal text (no exponent for whole numbers).
  std::string Text() const;
  friend bool operator==(const Number& a, const Number& b) { return a.AsDouble() == b.AsDouble(); }
};

class Value;
using Tuple = std::vector<Value>;
// Attribute order as written; keys are unique.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  struct Null {
    friend bool operator==(Null, Null) { return true; }
  };
  using Variant = std::variant<Null, bool, Number, std::string, Tuple, Object>;

  Value() = default;
  Value(bool b) : v_(b) {}                     // NOLINT
  Value(Number n) : v_(n) {}                   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}   // NOLINT
  Value(const char* s) : v_(std::string(s)) {} // NOLINT
  Value(Tuple t) : v_(std::move(t)) {}         // NOLINT
  Value(Object o) : v_(std::move(o)) {}        // NOLINT

  const Variant& get() const { return v_; }
  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  // "null", "bool", "number", "string", "tuple" or "object".
  const char* TypeName() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

}  // namespace brenvix::hcl2
