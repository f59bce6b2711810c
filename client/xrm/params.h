// Typed parameter values of the generated operations and the rules that
// turn them into path segments, query values and header values; the
// choice of Content-Type and Accept.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/json_reader.h"

namespace xrm {

// Query values: keys sorted when encoded, each key's values in the order
// they were added.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Header parameters of one operation: one value per name.
using HeaderParams = std::map<std::string, std::string>;

class ParamValue;
using ParamEntries = std::vector<std::pair<std::string, ParamValue>>;

template <typename T>
concept HasToMap = requires(const T& t) {
  {t.ToMap()};
};
template <typename T>
concept TextEnum = requires(const T& t) {
  { t.value() } -> std::convertible_to<const std::string&>;
};

// A parameter value as an operation hands it over.
class ParamValue {
 public:
  enum class Kind : std::uint8_t {
    kAbsent,  // no value at all
    kBool,
    kInt,
    kUint,
    kFloat32,
    kFloat64,
    kString,
    kTime,
    kList,
    kMap,
    kMapped,  // a record: its key-to-value map
    kOther,   // a kind without a text form: its type name
  };

  ParamValue() = default;
  ParamValue(std::nullopt_t) {}                         // NOLINT
  ParamValue(bool b) : kind_(Kind::kBool), bool_(b) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) ParamValue(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = v;
    } else {
      kind_ = Kind::kUint;
      uint_ = v;
    }
  }
  ParamValue(float f) : kind_(Kind::kFloat32), double_(f) {}                // NOLINT
  ParamValue(double d) : kind_(Kind::kFloat64), double_(d) {}               // NOLINT
  ParamValue(const char* s) : kind_(Kind::kString), text_(s) {}             // NOLINT
  ParamValue(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}  // NOLINT
  ParamValue(std::string_view s) : kind_(Kind::kString), text_(s) {}        // NOLINT
  template <TextEnum T>
  ParamValue(const T& e) : kind_(Kind::kString), text_(e.value()) {}  // NOLINT
  template <typename T>
  ParamValue(const std::optional<T>& o) {  // NOLINT
    if (o) *this = ParamValue(*o);
  }
  template <typename T>
  ParamValue(const std::vector<T>& items) : kind_(Kind::kList) {  // NOLINT
    for (const T& i : items) list_.emplace_back(i);
  }
  template <typename T>
  ParamValue(const std::map<std::string, T>& entries) : kind_(Kind::kMap) {  // NOLINT
    for (const auto& [k, v] : entries) map_.emplace_back(k, ParamValue(v));
  }
  template <HasToMap T>
  requires(!TextEnum<T>) ParamValue(const T& record) : kind_(Kind::kMapped) {  // NOLINT
    // Taken at once: the value may outlive the record.
    auto m = record.ToMap();
    if (!m) {
      map_failure_ = m.error();
      return;
    }
    for (const auto& [k, v] : *m) {
      if constexpr (requires { v.IsKept(); }) {
        // A value kept unwritten in the map has no text form: it adds nothing.
        if (!v.IsKept()) map_.emplace_back(k, FromJson(v.Json()));
      } else {
        map_.emplace_back(k, FromJson(v));
      }
    }
  }

  // A point in time, shown in the zone `offset_seconds` east of UTC.
  static ParamValue Time(brenvix::TimePoint t, std::int32_t offset_seconds = 0);
  static ParamValue Other(std::string type_name);
  static ParamValue FromJson(const brenvix::json::Value& v);
  static ParamValue List(std::vector<ParamValue> items);
  static ParamValue Map(ParamEntries entries);
  // A record by the result of its ToMap.
  static ParamValue Mapped(brenvix::Result<ParamEntries> map);

  Kind kind() const { return kind_; }
  bool AsBool() const { return bool_; }
  std::int64_t AsInt() const { return int_; }
  std::uint64_t AsUint() const { return uint_; }
  double AsDouble() const { return double_; }
  const std::string& AsString() const { return text_; }
  const std::vector<ParamValue>& Items() const { return list_; }
  const ParamEntries& Entries() const { return map_; }
  brenvix::Result<ParamEntries> ToMap() const {
    if (map_failure_) return std::unexpected(*map_failure_);
    return map_;
  }
  brenvix::TimePoint AsTime() const { return time_; }
  std::int32_t Offset() const { return offset_; }

 private:
  Kind kind_ = Kind::kAbsent;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double double_ = 0;
  std::string text_;  // text, or the type name of kOther
  brenvix::TimePoint time_{};
  std::int32_t offset_ = 0;
  std::vector<ParamValue> list_;
  ParamEntries map_;  // map entries, or a record's map
  std::optional<brenvix::Error> map_failure_;
};

// The text of a path parameter: a record gives its map's entry under `key`
// ("<nil>" when missing, "" when its map fails); an absent value "".
std::string ParameterValueToString(const ParamValue& value, std::string_view key);

// Renders `value` and adds it under `key`: a header is set (replacing), a
// query key gets one more value, or with "csv" the first value grows by
// ",<text>". Maps add "key[entry]" keys; lists add each element.
void ParameterAddToHeaderOrQuery(HeaderParams& target, const std::string& key,
                                 const ParamValue& value, std::string_view collection_format);
void ParameterAddToHeaderOrQuery(QueryValues& target, const std::string& key,
                                 const ParamValue& value, std::string_view collection_format);

// "" for none, "application/json" when listed (any case), else the first.
std::string SelectHeaderContentType(const std::vector<std::string>& content_types);
// "" for none, "application/json" when listed (any case), else all joined by ",".
std::string SelectHeaderAccept(const std::vector<std::string>& accepts);
// Any element equal to `needle` ignoring letter case.
bool Contains(const std::vector<std::string>& haystack, std::string_view needle);
// Length in Unicode characters; each invalid byte counts as one.
std::size_t Strlen(std::string_view s);
// A path value that would address another resource: an empty one (the
// segment vanishes, "/teams/acme/x/" is the list) fails with "<field> must
// not be empty", and "." or ".." (a normalised path drops or climbs) with
// "<field> must not be ...".
std::optional<brenvix::Error> RefusePathValue(std::string_view field, std::string_view text);
// An operation's own validation failure.
template <typename... Args>
brenvix::Error ReportError(fmt::format_string<Args...> f, Args&&... args) {
  return brenvix::Error::New(f, std::forward<Args>(args)...);
}

// Standard URL query encoding: keys sorted, "k=v" joined by "&".
std::string EncodeQuery(const QueryValues& values);

}  // namespace xrm
