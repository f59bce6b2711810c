#include "platform/cedar/value.h"

#include <fmt/format.h>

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

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::kSet: {
      const Set& x = *a.AsSet();
      const Set& y = *b.AsSet();
      if (&x == &y) return true;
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
      if (x.fields.size() != y.fields.size()) return false;
      auto it = y.fields.begin();
      for (const auto& [k, v] : x.fields) {
        if (it->first != k || !(it->second == v)) return false;
        ++it;
      }
      return true;
    }
    default:
      return a.v_ == b.v_;
  }
}

Value MakeSet(std::vector<Value> items) {
  auto s = std::make_shared<Set>();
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
      return fmt::format("datetime({}ms)", v.AsDatetime()->ms);
    case Type::kDuration:
      return fmt::format("duration(\"{}ms\")", v.AsDuration()->ms);
  }
  return "?";
}

}  // namespace brenvix::cedar
