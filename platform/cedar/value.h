// Cedar values: booleans, Longs, strings, entity references, sets, records
// and the ipaddr, decimal, datetime and duration extension values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenvix::cedar {

// An entity reference: a type path ("NS::Type", components joined by "::")
// and an id.
struct EntityUID {
  std::string type;
  std::string id;
  friend bool operator==(const EntityUID&, const EntityUID&) = default;
};

// The text form `Type::"id"` with the id escaped as in policy text.
std::string ToString(const EntityUID& uid);

// A fixed-point number with four digits after the point.
struct Decimal {
  std::int64_t scaled = 0;  // value * 10^4
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// An IPv4 or IPv6 address with its prefix length (a single address has the
// full length). Equality compares address bytes and prefix as given.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint8_t prefix = 32;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// A point in time, in milliseconds since the Unix epoch (UTC).
struct DatetimeValue {
  std::int64_t ms = 0;
  friend bool operator==(const DatetimeValue&, const DatetimeValue&) = default;
};

// A signed length of time in milliseconds.
struct DurationValue {
  std::int64_t ms = 0;
  friend bool operator==(const DurationValue&, const DurationValue&) = default;
};

class Value;
struct Set;
struct Record;

using SetPtr = std::shared_ptr<const Set>;
using RecordPtr = std::shared_ptr<const Record>;

// In the order of the alternatives of Value.
enum class Type : std::uint8_t {
  kBool,
  kLong,
  kString,
  kEntity,
  kSet,
  kRecord,
  kDecimal,
  kIpAddr,
  kDatetime,
  kDuration,
};
std::string_view TypeName(Type t);

class Value {
 public:
  Value() : v_(false) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(EntityUID e) : v_(std::move(e)) {}
  Value(SetPtr s) : v_(std::move(s)) {}
  Value(RecordPtr r) : v_(std::move(r)) {}
  Value(Decimal d) : v_(d) {}
  Value(IpAddr ip) : v_(ip) {}
  Value(DatetimeValue d) : v_(d) {}
  Value(DurationValue d) : v_(d) {}

  Type type() const { return static_cast<Type>(v_.index()); }

  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* AsLong() const { return std::get_if<std::int64_t>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const EntityUID* AsEntity() const { return std::get_if<EntityUID>(&v_); }
  const Set* AsSet() const;
  const Record* AsRecord() const;
  const Decimal* AsDecimal() const { return std::get_if<Decimal>(&v_); }
  const IpAddr* AsIpAddr() const { return std::get_if<IpAddr>(&v_); }
  const DatetimeValue* AsDatetime() const { return std::get_if<DatetimeValue>(&v_); }
  const DurationValue* AsDuration() const { return std::get_if<DurationValue>(&v_); }

  // Cedar equality: never fails; values of different types are unequal;
  // sets compare as sets (order and duplicates do not matter).
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<bool, std::int64_t, std::string, EntityUID, SetPtr, RecordPtr, Decimal, IpAddr,
               DatetimeValue, DurationValue>
      v_;
};

struct Set {
  std::vector<Value> items;
  bool Contains(const Value& v) const;
  // Whether every item of `other` is in this set, and whether one is. Large
  // sets are compared as sorted lists, not by a search per item.
  bool ContainsAll(const Set& other) const;
  bool ContainsAny(const Set& other) const;
};

struct Record {
  std::map<std::string, Value, std::less<>> fields;
};

Value MakeSet(std::vector<Value> items);
Value MakeRecord(std::map<std::string, Value, std::less<>> fields);

// A total order of values that agrees with Cedar equality: by type, then by
// value; a set by its distinct items in order, a record by its fields.
int Compare(const Value& a, const Value& b);

// A short rendering of a value for error messages.
std::string Describe(const Value& v);

}  // namespace brenvix::cedar
