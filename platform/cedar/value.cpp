/*
 * Compares, orders, searches and prints Cedar values, recursing through sets and records. Small
 * sets are searched item by item with ==, large ones through sorted lists built with Compare. The
 * two must agree on what is equal, because == itself hands large sets to Compare; a mismatch would
 * make the answer depend on the size of a set.
 */
#include "platform/cedar/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "platform/cedar/extensions.h"
#include "platform/core/text.h"

namespace brenvix::cedar {
namespace {

// Cedar's string escapes; other control characters as \u{X}.
void AppendEscaped(std::string& out, std::string_view s) {
  text::AppendEscaped(out, s, [](std::string& o, unsigned char c) {
    if (c == 0) {
      o += "\\0";
    } else {
      o += fmt::format("\\u{{{:x}}}", c);
    }
  });
}

template <typename T>
int Order(const T& a, const T& b) {
  // Needs only operator<, so the same helper serves numbers, strings, enums and the tuples built
  // for addresses.
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool Less(const Value* a, const Value* b) { return Compare(*a, *b) < 0; }
bool Same(const Value* a, const Value* b) { return Compare(*a, *b) == 0; }

// The distinct items of `s` in order.
std::vector<const Value*> Sorted(const Set& s) {
  // The pointers refer into `s.items`, so the list is usable only while `s` lives unchanged.
  std::vector<const Value*> out;
  out.reserve(s.items.size());
  for (const Value& v : s.items) out.push_back(&v);
  std::sort(out.begin(), out.end(), Less);
  // std::unique drops only neighbouring equals, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end(), Same), out.end());
  return out;
}

// Pairs of sets up to this many item pairs are compared item by item.
constexpr std::size_t kScannedPairs = 256;

bool Scanned(const Set& a, const Set& b) {
  // Dividing keeps the product of the sizes from overflowing, and the test for empty keeps the
  // divisor from being zero. With 10 items in `a`, 256 / 10 gives 25: a `b` of 25 items is
  // scanned, one of 26 is sorted.
  return a.items.empty() || b.items.size() <= kScannedPairs / a.items.size();
}

}  // namespace

std::string ToString(const EntityUID& uid) {
  std::string out = uid.type;
  out += "::\"";
  AppendEscaped(out, uid.id);
  out += '"';
  return out;
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kBool:
      return "bool";
    case Type::kLong:
      return "long";
    case Type::kString:
      return "string";
    case Type::kEntity:
      return "entity";
    case Type::kSet:
      return "set";
    case Type::kRecord:
      return "record";
    case Type::kDecimal:
      return "decimal";
    case Type::kIpAddr:
      return "ipaddr";
    case Type::kDatetime:
      return "datetime";
    case Type::kDuration:
      return "duration";
  }
  return "unknown";
}

// Null when the value is of another type. Describe and the comparisons dereference the result
// unchecked for a set, so a Value must not be built from a null SetPtr. The set stays owned by the
// shared pointer.
const Set* Value::AsSet() const {
  const SetPtr* p = std::get_if<SetPtr>(&v_);
  return p ? p->get() : nullptr;
}

const Record* Value::AsRecord() const {
  const RecordPtr* p = std::get_if<RecordPtr>(&v_);
  return p ? p->get() : nullptr;
}

bool Set::Contains(const Value& v) const {
  for (const Value& item : items) {
    if (item == v) return true;
  }
  return false;
}

// An empty `other` gives true, even when this set is empty too.
bool Set::ContainsAll(const Set& other) const {
  if (Scanned(*this, other)) {
    for (const Value& v : other.items) {
      if (!Contains(v)) return false;
    }
    return true;
  }
  const std::vector<const Value*> mine = Sorted(*this), theirs = Sorted(other);
  // std::includes needs both ranges sorted by the same order and counts repeats, so without the
  // removal of duplicates in Sorted, [1, 1] would not be found in [1].
  return std::includes(mine.begin(), mine.end(), theirs.begin(), theirs.end(), Less);
}

bool Set::ContainsAny(const Set& other) const {
  if (Scanned(*this, other)) {
    for (const Value& v : other.items) {
      if (Contains(v)) return true;
    }
    return false;
  }
  const std::vector<const Value*> mine = Sorted(*this), theirs = Sorted(other);
  auto m = mine.begin();
  auto t = theirs.begin();
  while (m != mine.end() && t != theirs.end()) {
    // The smaller of the two heads cannot occur later in the other list, so it is skipped. For {1,
    // 4} and {2, 4}: 1 is passed, then 2, then 4 meets 4.
    const int c = Compare(**m, **t);
    if (c == 0) return true;
    if (c < 0) {
      ++m;
    } else {
      ++t;
    }
  }
  return false;
}

int Compare(const Value& a, const Value& b) {
  // Different types are ordered by their place in the enum, so a bool sorts before a Long. Past
  // this line both values hold the same alternative, which the As* calls below rely on.
  if (a.type() != b.type()) return Order(a.type(), b.type());
  switch (a.type()) {
    case Type::kBool:
      return Order(*a.AsBool(), *b.AsBool());
    case Type::kLong:
      return Order(*a.AsLong(), *b.AsLong());
    case Type::kString:
      return Order(*a.AsString(), *b.AsString());
    case Type::kEntity: {
      const EntityUID& x = *a.AsEntity();
      const EntityUID& y = *b.AsEntity();
      if (int c = Order(x.type, y.type); c != 0) return c;
      return Order(x.id, y.id);
    }
    case Type::kSet: {
      if (a.AsSet() == b.AsSet()) return 0;
      const std::vector<const Value*> x = Sorted(*a.AsSet()), y = Sorted(*b.AsSet());
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Compare(*x[i], *y[i]); c != 0) return c;
      }
      // Reached when one list is a prefix of the other, and the shorter sorts first: {1, 2} before
      // {1, 2, 3}, but {1, 3} after it. The sizes are those of the distinct lists, so [1, 1] and
      // [1] compare equal.
      return Order(x.size(), y.size());
    }
    case Type::kRecord: {
      const Record& x = *a.AsRecord();
      const Record& y = *b.AsRecord();
      if (&x == &y) return 0;
      auto i = x.fields.begin();
      auto j = y.fields.begin();
      // Both maps iterate in key order, so fields pair up by position. A differing key decides
      // before its value is looked at: {"a": 9} sorts before {"b": 1}.
      for (; i != x.fields.end() && j != y.fields.end(); ++i, ++j) {
        if (int c = Order(i->first, j->first); c != 0) return c;
        if (int c = Compare(i->second, j->second); c != 0) return c;
      }
      return Order(x.fields.size(), y.fields.size());
    }
    case Type::kDecimal:
      return Order(a.AsDecimal()->scaled, b.AsDecimal()->scaled);
    case Type::kIpAddr: {
      const IpAddr& x = *a.AsIpAddr();
      const IpAddr& y = *b.AsIpAddr();
      // IPv4 sorts before IPv6, then come the bytes, then the prefix. These are all the members
      // IpAddr's own equality compares, which keeps the two in agreement.
      return Order(std::tie(x.v6, x.bytes, x.prefix), std::tie(y.v6, y.bytes, y.prefix));
    }
    case Type::kDatetime:
      return Order(a.AsDatetime()->ms, b.AsDatetime()->ms);
    case Type::kDuration:
      return Order(a.AsDuration()->ms, b.AsDuration()->ms);
  }
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::kSet: {
      const Set& x = *a.AsSet();
      const Set& y = *b.AsSet();
      if (&x == &y) return true;
      if (!Scanned(x, y)) return Compare(a, b) == 0;
      // Both directions are needed, and sizes cannot settle it, because items may repeat: each
      // item of [1, 1] is in [1, 2], yet 2 is missing from the first.
      for (const Value& v : x.items) {
        if (!y.Contains(v)) return false;
      }
      for (const Value& v : y.items) {
        if (!x.Contains(v)) return false;
      }
      return true;
    }
    case Type::kRecord: {
      const Record& x = *a.AsRecord();
      const Record& y = *b.AsRecord();
      if (&x == &y) return true;
      // The loop below advances `it` without testing for the end of `y`, so equal sizes must be
      // established first.
      if (x.fields.size() != y.fields.size()) return false;
      auto it = y.fields.begin();
      for (const auto& [k, v] : x.fields) {
        if (it->first != k || !(it->second == v)) return false;
        ++it;
      }
      return true;
    }
    default:
      // Sets and records have their own cases above because the variant would compare their shared
      // pointers, not their contents.
      return a.v_ == b.v_;
  }
}

Value MakeSet(std::vector<Value> items) {
  auto s = std::make_shared<Set>();
  // Items are stored as given, with order and duplicates kept; the comparisons discount both,
  // while Describe shows them.
  s->items = std::move(items);
  return Value(SetPtr(std::move(s)));
}

Value MakeRecord(std::map<std::string, Value, std::less<>> fields) {
  auto r = std::make_shared<Record>();
  r->fields = std::move(fields);
  return Value(RecordPtr(std::move(r)));
}

std::string Describe(const Value& v) {
  switch (v.type()) {
    case Type::kBool:
      return *v.AsBool() ? "true" : "false";
    case Type::kLong:
      return fmt::format("{}", *v.AsLong());
    case Type::kString: {
      std::string out = "\"";
      AppendEscaped(out, *v.AsString());
      return out + '"';
    }
    case Type::kEntity:
      return ToString(*v.AsEntity());
    case Type::kSet: {
      std::string out = "[";
      for (const Value& item : v.AsSet()->items) {
        // A length above 1 means something follows the opening bracket, so a comma is due. This
        // works because no item renders as an empty string.
        if (out.size() > 1) out += ", ";
        out += Describe(item);
      }
      return out + "]";
    }
    case Type::kRecord: {
      std::string out = "{";
      for (const auto& [k, item] : v.AsRecord()->fields) {
        if (out.size() > 1) out += ", ";
        out += '"';
        AppendEscaped(out, k);
        out += "\": " + Describe(item);
      }
      return out + "}";
    }
    case Type::kDecimal:
      return "decimal(\"" + FormatDecimal(*v.AsDecimal()) + "\")";
    case Type::kIpAddr:
      return "ip(\"" + FormatIpAddr(*v.AsIpAddr()) + "\")";
    case Type::kDatetime:
      // Shows the raw count rather than a calendar date: the Unix epoch prints as datetime(0ms).
      return fmt::format("datetime({}ms)", v.AsDatetime()->ms);
    case Type::kDuration:
      return fmt::format("duration(\"{}ms\")", v.AsDuration()->ms);
  }
  return "?";
}

}  // namespace brenvix::cedar
