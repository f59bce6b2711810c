/*
 * Turns typed parameter values into the text of path segments, query strings and headers. Render
 * walks a value recursively, extends the key for maps and records, and hands each text to a
 * callback; the header and query overloads differ only in that callback, which replaces in one and
 * appends or joins in the other. Path parameters take another way: ParameterValueToString makes
 * one single string through DefaultText, whose forms for absent values and 64-bit floats differ
 * from Render's. The remaining functions pick media types, reject certain path values, count
 * characters and encode the collected query.
 */
#include "client/xrm/params.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "client/xrm/case_fold.h"
#include "platform/core/time_text.h"
#include "platform/httpclient/httpclient.h"

namespace xrm {

namespace {

// The shortest digits that read back as the same `F`, in exponent form for
// decimal exponents below -4 or from `exponent_from` on.
template <typename F>
std::string ShortestText(F f, int exponent_from) {
  // NaN and infinity must leave before the exponent is parsed: their text has no exponent, and
  // std::stoi would throw on it.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // The exponent is read back from the scientific text: "1.234567e+06" gives 6.
  int exp = f == 0 ? 0 : std::stoi(sci.substr(sci.find('e') + 1));
  // With a limit of 6, 1234567 (exponent 6) stays "1.234567e+06" and 123456 (exponent 5) goes on
  // to the fixed form. The check also keeps the fixed text short enough for buf, since a value
  // like 1e300 would need 301 digits.
  if (exp < -4 || exp >= exponent_from) return sci;
  res = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// A 32-bit float: exponent form from 1e+06 on ("1e-05", "1.234567e+06").
std::string Float32Text(float f) { return ShortestText(f, 6); }

// A 64-bit float: exponent form from 1e+21 on.
std::string Float64Text(double d) { return ShortestText(d, 21); }

// Whole seconds only: a fraction in `t` does not show in the text.
std::string FormatTime(brenvix::TimePoint t, std::int32_t offset) {
  std::string out;
  brenvix::text::AppendRFC3339(out, brenvix::text::SplitUnixTime(t), offset,
                               /*with_fraction=*/false);
  return out;
}

// The default text form of a value that is not a reference.
std::string DefaultText(const ParamValue& v) {
  using K = ParamValue::Kind;
  // Gives one string for the whole value, nested parts included: a list of 1 and 2 becomes "[1
  // 2]", a map of a to 1 and b to 2 "map[a:1 b:2]".
  switch (v.kind()) {
    case K::kAbsent:
      return "<nil>";
    case K::kBool:
      return v.AsBool() ? "true" : "false";
    case K::kInt:
      return std::to_string(v.AsInt());
    case K::kUint:
      return std::to_string(v.AsUint());
    case K::kFloat32:
      return Float32Text(static_cast<float>(v.AsDouble()));
    case K::kFloat64:
      return Float64Text(v.AsDouble());
    case K::kString:
      return v.AsString();
    case K::kTime:
      return FormatTime(v.AsTime(), v.Offset());
    case K::kList: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.Items().size(); ++i) {
        if (i) out += ' ';
        out += DefaultText(v.Items()[i]);
      }
      return out + "]";
    }
    case K::kMap: {
      std::string out = "map[";
      bool first = true;
      // Entries are written in their stored order; nothing is sorted here.
      for (const auto& [k, e] : v.Entries()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + DefaultText(e);
      }
      return out + "]";
    }
    case K::kMapped:
      // A record nested in a list or map shows no content: two records in a list give "[{} {}]".
      // ParameterValueToString handles an outermost record itself.
      return "{}";
    case K::kOther:
      return v.AsString() + " value";
  }
  // Reached only for a kind outside the enumerators, as each case above returns.
  return {};
}

// Renders `v` under `key`, calling `store` for every text it produces.
template <typename Store>
void Render(const std::string& key, const ParamValue& v, const Store& store) {
  using K = ParamValue::Kind;
  // A scalar calls `store` once. Lists, maps and records call it through their elements, so an
  // empty one stores nothing and the key stays out of the target.
  switch (v.kind()) {
    case K::kAbsent:
      store(key, "null");
      return;
    case K::kBool:
      store(key, v.AsBool() ? "true" : "false");
      return;
    case K::kInt:
      store(key, std::to_string(v.AsInt()));
      return;
    case K::kUint:
      store(key, std::to_string(v.AsUint()));
      return;
    case K::kFloat32:
    case K::kFloat64:
      // Both widths go out in the 32-bit shortest form.
      store(key, Float32Text(static_cast<float>(v.AsDouble())));
      return;
    case K::kString:
      store(key, v.AsString());
      return;
    case K::kTime:
      store(key, FormatTime(v.AsTime(), v.Offset()));
      return;
    case K::kList:
      // Each element goes out under the same key, so it is `store` that decides whether the
      // elements pile up, join or overwrite each other.
      for (const ParamValue& item : v.Items()) Render(key, item, store);
      return;
    case K::kMap:
      // Keys grow with the depth: {a: {b: v}} under "k" first becomes "k[a]" and then "k[a][b]".
      for (const auto& [k, e] : v.Entries()) Render(key + "[" + k + "]", e, store);
      return;
    case K::kMapped: {
      auto m = v.ToMap();
      // A record whose map failed is left out without an error to the caller.
      if (!m) return;
      for (const auto& [k, e] : *m) Render(key + "[" + k + "]", e, store);
      return;
    }
    case K::kOther:
      store(key, v.AsString() + " value");
      return;
  }
}

}  // namespace

ParamValue ParamValue::Time(brenvix::TimePoint t, std::int32_t offset_seconds) {
  ParamValue v;
  v.kind_ = Kind::kTime;
  v.time_ = t;
  v.offset_ = offset_seconds;
  return v;
}

// A factory is needed because a constructor taking a string makes a kString; here the same text
// field holds a type name.
ParamValue ParamValue::Other(std::string type_name) {
  ParamValue v;
  v.kind_ = Kind::kOther;
  v.text_ = std::move(type_name);
  return v;
}

ParamValue ParamValue::List(std::vector<ParamValue> items) {
  ParamValue v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(items);
  return v;
}

ParamValue ParamValue::Map(ParamEntries entries) {
  ParamValue v;
  v.kind_ = Kind::kMap;
  v.map_ = std::move(entries);
  return v;
}

// Keeps either the entries or the error, and ToMap later returns whichever was kept.
ParamValue ParamValue::Mapped(brenvix::Result<ParamEntries> map) {
  ParamValue v;
  v.kind_ = Kind::kMapped;
  if (map) {
    v.map_ = std::move(*map);
  } else {
    v.map_failure_ = map.error();
  }
  return v;
}

// Objects become kMap, not kMapped, so nested ones render all their entries. Members keep their
// order, and repeated keys are kept as separate entries.
ParamValue ParamValue::FromJson(const brenvix::json::Value& j) {
  using JK = brenvix::json::Value::Kind;
  switch (j.kind()) {
    case JK::kNull:
      return ParamValue();
    case JK::kBool:
      return ParamValue(j.AsBool());
    case JK::kInt:
      return ParamValue(j.AsInt());
    case JK::kUint:
      return ParamValue(j.AsUint());
    case JK::kDouble:
      return ParamValue(j.AsDouble());
    case JK::kString:
      return ParamValue(j.AsString());
    case JK::kArray: {
      std::vector<ParamValue> items;
      for (const auto& e : j.Items()) items.push_back(FromJson(e));
      return List(std::move(items));
    }
    case JK::kObject: {
      ParamEntries entries;
      for (const auto& m : j.Members()) entries.emplace_back(m.key, FromJson(m.value));
      return Map(std::move(entries));
    }
  }
  return ParamValue();
}

std::string ParameterValueToString(const ParamValue& value, std::string_view key) {
  switch (value.kind()) {
    case ParamValue::Kind::kAbsent:
      return "";
    case ParamValue::Kind::kMapped: {
      auto m = value.ToMap();
      if (!m) return "";
      // The first entry with the key wins. An entry holding JSON null gives "<nil>", the same text
      // as a missing one.
      for (const auto& [k, e] : *m) {
        if (k == key) return DefaultText(e);
      }
      return "<nil>";
    }
    default:
      return DefaultText(value);
  }
}

void ParameterAddToHeaderOrQuery(HeaderParams& target, const std::string& key,
                                 const ParamValue& value, std::string_view) {
  // Each text overwrites the one before, so a list leaves its last element. The collection format
  // has no influence on headers.
  Render(key, value, [&](const std::string& k, const std::string& text) { target[k] = text; });
}

void ParameterAddToHeaderOrQuery(QueryValues& target, const std::string& key,
                                 const ParamValue& value, std::string_view collection_format) {
  Render(key, value, [&](const std::string& k, const std::string& text) {
    // The lookup uses the rendered key, so under "csv" the entries "k[x]" and "k[y]" each grow
    // their own joined value.
    auto it = target.find(k);
    if (collection_format == "csv" && it != target.end() && !it->second.empty() &&
        !it->second.front().empty()) {
      // The whole list is replaced by one joined value: -5, 0, 7 goes from "-5" to "-5,0" to
      // "-5,0,7". An empty first value doesn't get here, and the new text is appended instead.
      it->second = {it->second.front() + "," + text};
      return;
    }
    target[k].push_back(text);
  });
}

bool Contains(const std::vector<std::string>& haystack, std::string_view needle) {
  for (const std::string& s : haystack) {
    if (internal::EqualFold(s, needle)) return true;
  }
  return false;
}

std::string SelectHeaderContentType(const std::vector<std::string>& content_types) {
  if (content_types.empty()) return "";
  // Returns the lower-case spelling even when the list has the name in other letter case.
  if (Contains(content_types, "application/json")) return "application/json";
  return content_types.front();
}

std::string SelectHeaderAccept(const std::vector<std::string>& accepts) {
  if (accepts.empty()) return "";
  if (Contains(accepts, "application/json")) return "application/json";
  std::string out;
  for (const std::string& a : accepts) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

// No value means the text is accepted. Only the exact texts "." and ".." are refused after the
// empty check; "..." and ".a" pass.
std::optional<brenvix::Error> RefusePathValue(std::string_view field, std::string_view text) {
  if (text.empty()) return brenvix::Error::New("{} must not be empty", field);
  if (text != "." && text != "..") return std::nullopt;
  return brenvix::Error::New("{} must not be \"{}\"", field, text);
}

std::size_t Strlen(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The sequence length follows from the lead byte. 0x80 to 0xC1 gives 0: continuation bytes,
    // and two leads that could only start overlong forms.
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // The length check must come before the loop below, which reads up to s[i + n - 1].
    bool valid = n > 0 && i + n <= s.size() && c <= 0xF4;
    for (std::size_t k = 1; valid && k < n; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid && n == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Rejects three-byte forms of characters below U+0800 (E0 followed by less than A0) and the
      // surrogates U+D800 to U+DFFF (ED followed by A0 or more).
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) valid = false;
    }
    if (valid && n == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Rejects four-byte forms of characters below U+10000 and anything above U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) valid = false;
    }
    // After an invalid byte the scan moves on by one only, so the bytes E2 82 at the end of the
    // text count as 2.
    i += valid ? n : 1;
    ++count;
  }
  return count;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const std::string& v : vs) {
      // An empty `out` marks the first pair reliably, because each pair adds at least "=".
      if (!out.empty()) out += '&';
      out += brenvix::httpclient::QueryEscape(k) + "=" + brenvix::httpclient::QueryEscape(v);
    }
  }
  return out;
}

}  // namespace xrm
