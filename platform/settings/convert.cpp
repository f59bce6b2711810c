/*
 * Converts a stored value to a plain type in two manners. The To functions give a result for
 * whatever they get, falling back to zero, false or empty, while the Read functions return nullopt
 * when the value does not read cleanly, which is what the start-up check relies on. Both build on
 * the same parsing helpers, so a value that a Read function accepts means the same to its To
 * counterpart. Nearly all of them dispatch on the stored alternative through Overloaded, whose
 * generic lambda takes the alternatives not named.
 */
#include "platform/settings/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/core/duration.h"
#include "platform/hcl1/numbers.h"

namespace brenvix::settings {
namespace {

bool IsDigits(std::string_view s) {
  // An empty part is not a number, so "5." and ".5" keep their point in TrimDecimal.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "10.5" reads as "10": digits, a point and digits lose the point and what
// follows.
std::string_view TrimDecimal(std::string_view s) {
  // Cuts at the first point: "-3.7" gives "-3". "1.2.3" comes back whole, because "2.3" is not all
  // digits, and so does "0x1.8", because of the x.
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return s;
  std::string_view whole = s.substr(0, dot);
  std::string_view unsigned_whole = whole;
  if (!unsigned_whole.empty() && (unsigned_whole[0] == '+' || unsigned_whole[0] == '-')) {
    unsigned_whole.remove_prefix(1);
  }
  if (IsDigits(unsigned_whole) && IsDigits(s.substr(dot + 1))) return whole;
  return s;
}

std::optional<std::int64_t> FloatToInt(double d) {
  // NaN compares false with both bounds below and would slip through to the cast.
  if (std::isnan(d)) return std::nullopt;
  const double t = std::trunc(d);
  // The bounds are -2^63 and 2^63, which a double holds exactly. The upper one is already one too
  // large for int64, hence >=. A cast from outside the range would be undefined, and infinities
  // are stopped here too.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<bool> ParseBool(std::string_view s) {
  // Only these spellings count. "yes", "on" and "tRUE" yield nullopt.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

bool IsSpace(char c) {
  // Written out, the test does not depend on the locale and takes negative char values, which
  // std::isspace does not allow.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Joins lambdas into one visitor. A lambda that names the stored type exactly beats the generic
// one, but the generic one beats a lambda that would need a conversion. So where no bool lambda is
// given, a bool goes to the generic case and does not turn into a number.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string ToString(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) { return s; },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](double d) {
                          // Shortest text that reads back as the same number, never
                          // in exponent form.
                          char buf[400];
                          // Fixed form can be long: the largest double has 309 digits before the
                          // point, and the tiniest ones over 300 zeros after it. 400 characters
                          // hold them all with the sign.
                          auto [end, ec] =
                              std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
                          if (ec != std::errc()) return std::string();
                          return std::string(buf, end);
                        },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](const auto&) { return std::string(); },
                    },
                    v.get());
}

// Text and numbers differ here: the number 2 is true, but the text "2" is not among ParseBool's
// spellings and gives false.
bool ToBool(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) { return ParseBool(s).value_or(false); },
                        [](std::int64_t i) { return i != 0; },
                        [](double d) { return d != 0; },
                        [](bool b) { return b; },
                        [](const auto&) { return false; },
                    },
                    v.get());
}

std::int64_t ToInt(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) -> std::int64_t {
                          // The fraction is cut and not rounded, so "10.9" gives 10. Text that
                          // does not parse gives 0, which a caller cannot tell from a real 0.
                          // ReadInt can.
                          return hcl1::ParseInt(TrimDecimal(s)).value_or(0);
                        },
                        [](std::int64_t i) { return i; },
                        [](double d) -> std::int64_t { return FloatToInt(d).value_or(0); },
                        [](bool b) -> std::int64_t { return b ? 1 : 0; },
                        [](const auto&) -> std::int64_t { return 0; },
                    },
                    v.get());
}

std::uint16_t ToUint16(const Value& v) {
  // A negative value, or one beyond 16 bits, does not convert.
  const std::int64_t i = ToInt(v);
  // Out of range gives 0 and does not wrap: 70000 would otherwise come out as 4464.
  if (i < 0 || i > std::numeric_limits<std::uint16_t>::max()) return 0;
  return static_cast<std::uint16_t>(i);
}

double ToFloat64(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) { return hcl1::ParseFloat(s).value_or(0.0); },
                        [](std::int64_t i) { return static_cast<double>(i); },
                        [](double d) { return d; },
                        [](bool b) { return b ? 1.0 : 0.0; },
                        [](const auto&) { return 0.0; },
                    },
                    v.get());
}

// Numbers count Duration's ticks directly, with a double cut to a whole count first. ReadDuration
// refuses such numbers unless they are zero.
Duration ToDuration(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) -> Duration {
                          // A text without a unit letter counts nanoseconds.
                          const bool has_unit = s.find_first_of("nsuhm") != std::string::npos ||
                                                s.find("\xC2\xB5") != std::string::npos;
                          // "30" is parsed as "30ns", while "1m30s" goes in unchanged. Text that
                          // still fails to parse gives zero.
                          auto d = ParseDuration(has_unit ? s : s + "ns");
                          return d ? *d : Duration::zero();
                        },
                        [](std::int64_t i) { return Duration(i); },
                        [](double d) { return Duration(FloatToInt(d).value_or(0)); },
                        [](const auto&) { return Duration::zero(); },
                    },
                    v.get());
}

// Text is split at white space, a list is taken element by element, and a number or bool makes a
// list of one. Blocks and null are named apart from the generic case, which would turn them into a
// list holding one empty text.
std::vector<std::string> ToStringSlice(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) {
                          std::vector<std::string> out;
                          std::size_t i = 0;
                          while (i < s.size()) {
                            while (i < s.size() && IsSpace(s[i])) ++i;
                            std::size_t j = i;
                            while (j < s.size() && !IsSpace(s[j])) ++j;
                            // After trailing blanks both indices stand at the end, and without
                            // this test an empty entry would follow. "a  b " gives "a" and "b",
                            // and blanks alone give an empty list.
                            if (j > i) out.emplace_back(s.substr(i, j - i));
                            i = j;
                          }
                          return out;
                        },
                        [](const List& l) {
                          std::vector<std::string> out;
                          out.reserve(l.size());
                          // Elements are not split again: "a b" inside a list stays one entry. A
                          // nested list or block becomes an empty text, so the result keeps the
                          // list's length.
                          for (const Value& e : l) out.push_back(ToString(e));
                          return out;
                        },
                        [](const Map&) { return std::vector<std::string>(); },
                        [](std::monostate) { return std::vector<std::string>(); },
                        [](const auto& x) { return std::vector<std::string>{ToString(Value(x))}; },
                    },
                    v.get());
}

std::optional<bool> ReadBool(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) { return ParseBool(s); },
                        [](std::int64_t i) -> std::optional<bool> {
                          // Stricter than ToBool, which takes any number but 0 as true. A double
                          // has no case of its own here and is refused, even 1.0.
                          if (i == 0 || i == 1) return i == 1;
                          return std::nullopt;
                        },
                        [](bool b) -> std::optional<bool> { return b; },
                        [](const auto&) -> std::optional<bool> { return std::nullopt; },
                    },
                    v.get());
}

std::optional<std::int64_t> ReadInt(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) -> std::optional<std::int64_t> {
                          // As ToInt reads it, but only "8080.0" loses its fraction, not
                          // "10.5"; a point TrimDecimal leaves in place fails to parse.
                          const std::string_view whole = TrimDecimal(s);
                          // A shorter result means a fraction was cut, and the search starts just
                          // past the point. For "8080.0" it finds only zeros and 8080 is read. For
                          // "10.5" it finds the 5 and refuses.
                          if (whole.size() < s.size() &&
                              s.find_first_not_of('0', whole.size() + 1) != std::string::npos) {
                            return std::nullopt;
                          }
                          return hcl1::ParseInt(whole);
                        },
                        [](std::int64_t i) -> std::optional<std::int64_t> { return i; },
                        [](double d) -> std::optional<std::int64_t> {
                          // NaN differs from itself, so it is refused here. An infinity equals its
                          // own truncation and is left to FloatToInt's range test.
                          if (d != std::trunc(d)) return std::nullopt;
                          return FloatToInt(d);
                        },
                        [](const auto&) -> std::optional<std::int64_t> { return std::nullopt; },
                    },
                    v.get());
}

std::optional<double> ReadFloat64(const Value& v) {
  std::optional<double> d =
      std::visit(Overloaded{
                     [](const std::string& s) { return hcl1::ParseFloat(s); },
                     [](std::int64_t i) -> std::optional<double> { return static_cast<double>(i); },
                     [](double x) -> std::optional<double> { return x; },
                     [](const auto&) -> std::optional<double> { return std::nullopt; },
                 },
                 v.get());
  // Stands after the visit so that it covers parsed text and stored doubles alike. Callers can
  // compare the result with limits without thinking of NaN.
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::optional<Duration> ReadDuration(const Value& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) -> std::optional<Duration> {
                          // Refuses a number without its unit, but a lone 0.
                          auto d = ParseDuration(s);
                          // The parser's own error is dropped, since the caller learns only that
                          // the text does not read as a duration.
                          if (!d) return std::nullopt;
                          return *d;
                        },
                        // A file number has no unit: only zero reads cleanly.
                        [](std::int64_t i) -> std::optional<Duration> {
                          if (i != 0) return std::nullopt;
                          return Duration::zero();
                        },
                        [](double d) -> std::optional<Duration> {
                          if (d != 0) return std::nullopt;
                          return Duration::zero();
                        },
                        [](const auto&) -> std::optional<Duration> { return std::nullopt; },
                    },
                    v.get());
}

bool IsScalar(const Value& v) {
  // Null, lists and blocks are left out. These are the same four alternatives for which ToString
  // has a text of its own, the others giving an empty one.
  const auto& x = v.get();
  return std::holds_alternative<std::string>(x) || std::holds_alternative<std::int64_t>(x) ||
         std::holds_alternative<double>(x) || std::holds_alternative<bool>(x);
}

}  // namespace brenvix::settings
