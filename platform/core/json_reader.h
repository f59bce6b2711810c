// JSON reading. Two forms:
//  - Parse/ParseOrdered: nlohmann values, with parse failures as errors
//    rather than exceptions (objects sorted or in document order).
//  - ParseDocument: a faithful tree that keeps document order, duplicate
//    keys, the integer/float distinction and each number's literal text,
//    for records whose meaning depends on them (claims, any-values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace brenvix::json {

struct ParseOptions {
  // Deeper nesting is refused, so that hostile input cannot exhaust the stack.
  std::size_t max_depth = 1000;
};

// Whole-text parse: trailing content other than white space is an error.
Result<nlohmann::json> Parse(std::string_view text, ParseOptions opts = {});
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, ParseOptions opts = {});

struct Member;
namespace internal {
class DocumentBuilder;
}  // namespace internal

class Value {
 public:
  // Parsed integers are kInt unless they only fit unsigned 64 bits (kUint).
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Value() noexcept {}  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value Uint(std::uint64_t u);
  // `literal` is the number as written; empty means "format `d`".
  static Value Double(double d, std::string literal = {});
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  // Written without fraction or exponent and within 64 bits.
  bool IsInteger() const { return kind_ == Kind::kInt || kind_ == Kind::kUint; }
  bool IsNumber() const { return IsInteger() || kind_ == Kind::kDouble; }

  // Accessors return a zero value when the kind differs.
  bool AsBool() const { return kind_ == Kind::kBool && bool_; }
  std::int64_t AsInt() const;           // kInt, or kUint that fits
  std::uint64_t AsUint() const;         // kUint, or non-negative kInt
  double AsDouble() const;              // any number; "-0" gives -0.0
  const std::string& AsString() const;  // kString
  // The number as it appeared in the text (integers in decimal form).
  const std::string& NumberText() const;
  const std::vector<Value>& Items() const {
    return kind_ == Kind::kArray ? body_.items : NoItems();
  }
  const std::vector<Member>& Members() const {
    return kind_ == Kind::kObject ? body_.members : NoMembers();
  }

  // The member named `key`; with duplicates, the last one (as most JSON
  // decoders keep it). nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  // Every member named `key`, in document order.
  std::vector<const Value*> FindAll(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Builds parsed values in place.
  friend class internal::DocumentBuilder;

  // Only the part the kind uses is alive: the string of a kString, the
  // literal of a number, the items of a kArray, the members of a kObject;
  // nothing for null and booleans. A value is small to move, which the
  // reader and the containers of values do for every member.
  union Body {
    Body() noexcept {}
    ~Body() {}
    std::string text;
    std::vector<Value> items;
    std::vector<Member> members;
  };

  static const std::vector<Value>& NoItems();
  static const std::vector<Member>& NoMembers();

  // The kind's part of `body_` made from `other`'s (which has the same kind).
  void CopyBody(const Value& other);
  void MoveBody(Value& other) noexcept;
  void DestroyBody() noexcept;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  union Number {
    std::int64_t i = 0;
    std::uint64_t u;
    double d;
  } num_;
  Body body_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

Result<Value> ParseDocument(std::string_view text, ParseOptions opts = {});

// Compact JSON of `v` through the system's writer: members in document
// order (duplicates kept) or sorted by key; numbers as their literal text.
std::string Encode(const Value& v, bool sort_keys = false);

// The same value as an nlohmann object (duplicates collapse to the last).
nlohmann::json ToNlohmann(const Value& v);

}  // namespace brenvix::json
