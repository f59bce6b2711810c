/*
 * Produces JSON text in two ways: Dump walks a finished nlohmann tree recursively, and Writer
 * appends values as its caller names them. Both send strings through AppendQuoted and doubles
 * through AppendDouble, so escapes and number forms match. Writer's methods share the output
 * string and one flag per open container, from which BeforeValue decides whether a comma is due.
 * Callers must follow each Key with one value and close each container with its matching End call;
 * Writer does not check this.
 */
#include "platform/core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/core/ascii_scan.h"
#include "platform/core/text.h"

namespace brenvix::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// One body serves both nlohmann object types, which share the value_t enum. It calls itself once
// per nesting level, so stack use grows with the depth of the tree.
template <typename J>
void DumpValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendDouble(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    // Binary values have no JSON form and are written as null, like discarded ones.
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        DumpValue(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // Iterators are used because a range-for over an nlohmann object gives the values without
      // their keys.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, it.key());
        out += ':';
        DumpValue(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  std::size_t i = text::PlainRunEnd<'"', '\\', '<', '>', '&'>(s, 0);
  if (i == s.size()) {
    // Nothing to escape (keys, identifiers, tokens): the quoted text in
    // one step.
    const std::size_t at = out.size();
    const std::size_t end = at + s.size() + 2;
    // resize_and_overwrite keeps the first `at` bytes and spares zeroing the new ones, so the
    // lambda must fill each of them. With 3 bytes in out and s "ab", end is 7 and the quotes go to
    // 3 and 6.
    out.resize_and_overwrite(end, [&](char* p, std::size_t) {
      p[at] = '"';
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!s.empty()) std::memcpy(p + at + 1, s.data(), s.size());
      p[end - 1] = '"';
      return end;
    });
    return;
  }
  out += '"';
  out.append(s.data(), i);
  while (i < s.size()) {
    // Runs that need no escape go in whole.
    const std::size_t plain = text::PlainRunEnd<'"', '\\', '<', '>', '&'>(s, i);
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // clang-format off
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      // clang-format on
      ++i;
      continue;
    }
    const text::Utf8Char d = text::DecodeUtf8(s, i);
    if (!d.valid) {
      // The replacement is written as an escape, in plain ASCII. The loop relies on d.size being
      // at least 1 here too, or it would not advance.
      out += "\\ufffd";
    } else if (d.code_point == 0x2028 || d.code_point == 0x2029) {
      // Both are valid inside JSON strings but were line terminators in older JavaScript string
      // literals.
      AppendU(out, d.code_point);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to `v` come from the scientific form
  // ("-d.ddde+xx"); the fixed form is laid out from them, because
  // std::chars_format::fixed prints a large number's exact binary value
  // (12345678901234567168) rather than its shortest digits.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const double a = std::fabs(v);
  // Zero is below 1e-6 as well, but must be written in the fixed form, as 0 rather than 0e+00.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7", as the system has always written small numbers.
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
      return;
    }
    out.append(sci);
    return;
  }
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so only the plus is stepped over.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (mantissa.front() == '-') {
    out += '-';  // -0 included: "0" would read back as +0
    mantissa.remove_prefix(1);
  }
  char digits[20];  // at most 17 significant digits
  std::size_t k = 0;
  for (char c : mantissa) {
    // Dropping the dot leaves bare digits to lay out again: 12.5 is "1.25e+01", so digits is 125,
    // exp is 1 and point is 2, which gives 12.5 in the last branch.
    if (c != '.') digits[k++] = c;
  }
  const std::string_view d(digits, k);
  // Digits before the decimal point; -5..21 within the fixed range.
  const int point = exp + 1;
  // 0.00015 is "1.5e-04": point is -3, so three zeros go between "0." and 15.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(d);
  } else if (static_cast<std::size_t>(point) >= k) {
    // 1500 is "1.5e+03": two digits and point 4, so two zeros are added. Zero itself also comes
    // here, with one digit and point 1.
    out.append(d);
    out.append(static_cast<std::size_t>(point) - k, '0');
  } else {
    out.append(d.substr(0, static_cast<std::size_t>(point)));
    out += '.';
    out.append(d.substr(static_cast<std::size_t>(point)));
  }
}

std::string Dump(const nlohmann::json& v) {
  std::string out;
  DumpValue(out, v);
  return out;
}

std::string Dump(const nlohmann::ordered_json& v) {
  std::string out;
  DumpValue(out, v);
  return out;
}

void Writer::BeforeValue() {
  // Key has already placed the comma for this member, so its value only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Nothing separates values at the top level.
  if (depth_ == 0) return;
  const std::size_t level = depth_ - 1;
  bool first;
  if (level < 64) {
    // Reading the flag also uses it up: the first member finds it set and writes no comma, later
    // ones find it cleared.
    first = (first_bits_ >> level) & 1;
    first_bits_ &= ~(std::uint64_t{1} << level);
  } else {
    first = deeper_.back();
    deeper_.back() = false;
  }
  if (!first) out_ += ',';
}

void Writer::Open(char c) {
  // This must come before depth_ changes, as the comma belongs to the enclosing container.
  BeforeValue();
  out_ += c;
  if (depth_ < 64) {
    // The bit is set anew because an earlier container at this level may have cleared it. Shifting
    // a 64-bit word by 64 is undefined, hence the vector for deeper levels.
    first_bits_ |= std::uint64_t{1} << depth_;
  } else {
    deeper_.push_back(true);
  }
  ++depth_;
}

void Writer::Close(char c) {
  out_ += c;
  // Needs an open container, since depth_ is unsigned. After the decrement it is the level of the
  // closed container, so 64 or more means its flag is in deeper_.
  --depth_;
  if (depth_ >= 64) deeper_.pop_back();
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}
Writer& Writer::EndObject() {
  Close('}');
  return *this;
}
Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}
Writer& Writer::EndArray() {
  Close(']');
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  BeforeValue();
  AppendQuoted(out_, k);
  out_ += ':';
  // Keeps the value from getting a comma of its own: the second member of {"a":1,"b":2} gets one
  // before "b" and none after the colon.
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}
Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  // The longest int64, -9223372036854775808, takes 20 characters, and to_chars adds no terminator.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}
Writer& Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}
Writer& Writer::Double(double v) {
  BeforeValue();
  AppendDouble(out_, v);
  return *this;
}
Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view encoded) {
  BeforeValue();
  // The text goes in unchecked and must be exactly one complete value; an empty view would still
  // count as a member for the next comma.
  out_.append(encoded);
  return *this;
}

}  // namespace brenvix::json
