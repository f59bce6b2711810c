/*
 * Binds query, path and header values for the Conjur routes. ParseQuery splits and decodes the raw
 * query into ordered pairs, and BindVariableIds and BindVersion then pick their key from those
 * pairs. Repeated keys survive parsing, which is what lets the binders refuse them.
 */
#include "token-issuer/api/conjur_server/binding.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "platform/http/headers.h"
#include "token-issuer/api/routes/wrapper.h"

namespace brenvix::tokenissuer::api::conjur_server {
namespace {

// The views point into query, so it must outlive the result. Keys are matched exactly, letter case
// included.
std::vector<std::string_view> Values(const QueryValues& query, std::string_view key) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : query) {
    if (k == key) out.push_back(v);
  }
  return out;
}

Error MultipleValues(std::string_view name) {
  return Error::New("multiple values for single value parameter '{}'", name);
}

}  // namespace

QueryValues ParseQuery(std::string_view raw, std::optional<Error>* first_error) {
  QueryValues out;
  if (!raw.empty())
    out.reserve(static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1);
  // Later failures are dropped once one is stored, and a null first_error means that failures go
  // unreported.
  auto fail = [&](Error e) {
    if (first_error && !*first_error) *first_error = std::move(e);
  };
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      fail(Error("invalid semicolon separator in query"));
      continue;
    }
    // Without "=", find gives npos, so the whole pair is the key and the value is empty: "c"
    // becomes {"c", ""}. Splitting comes before decoding, so an escaped "=" stays part of its key
    // or value.
    std::size_t eq = pair.find('=');
    auto key = routes::QueryUnescape(pair.substr(0, eq));
    if (!key) {
      fail(key.error());
      continue;
    }
    auto value = routes::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                    : pair.substr(eq + 1));
    if (!value) {
      fail(value.error());
      continue;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Result<std::string> BindPathParameter(std::string_view name, std::string_view value) {
  if (value.empty()) return Failf("parameter '{}' is empty, can't bind its value", name);
  return std::string(value);
}

Result<std::optional<std::string>> BindAcceptEncoding(const http::Request& req) {
  std::vector<std::string_view> lines;
  for (const auto& [k, v] : req.headers.All()) {
    if (http::EqualFold(k, "Accept-Encoding")) lines.push_back(v);
  }
  if (lines.empty()) return std::optional<std::string>();
  // Header lines are counted, not list items: "gzip, deflate" on one line is one value, and two
  // lines are refused.
  if (lines.size() != 1)
    return Failf("Expected one value for Accept-Encoding, got {}", lines.size());
  return std::optional<std::string>(std::string(lines.front()));
}

Result<std::string> BindVariableIds(const QueryValues& query) {
  std::vector<std::string_view> values = Values(query, "variable_ids");
  // The emptiness check comes before the count, so "variable_ids=&variable_ids=a" is reported as
  // not found rather than as multiple.
  if (values.empty() || values.front().empty()) {
    return Failf("Query argument variable_ids is required, but not found");
  }
  if (values.size() != 1) {
    return Fail(
        Error::Wrap("Invalid format for parameter variable_ids", MultipleValues("variable_ids")));
  }
  return std::string(values.front());
}

Result<std::optional<std::int32_t>> BindVersion(const QueryValues& query) {
  std::vector<std::string_view> values = Values(query, "version");
  if (values.empty()) return std::optional<std::int32_t>();
  auto wrap = [](Error e) { return Fail(Error::Wrap("Invalid format for parameter version", e)); };
  if (values.size() != 1) return wrap(MultipleValues("version"));
  std::string_view text = values.front();
  std::string_view digits = text;
  // A leading "+" is allowed, as integer readers allow it; a sign after it is not.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  // Parsing into 64 bits lets 2147483648 be read in full and then refused as an overflow of int32.
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first character it can't use: "1x" ends at the "x" and is an invalid
  // integer, not 1. For a number too big even for 64 bits it still passes over all the digits, so
  // that case is reported as an overflow.
  const bool whole = end == digits.data() + digits.size();
  if (whole && (ec == std::errc::result_out_of_range ||
                (ec == std::errc() && (v < std::numeric_limits<std::int32_t>::min() ||
                                       v > std::numeric_limits<std::int32_t>::max())))) {
    return wrap(Error::New("value '{}' overflows destination of type: int32", text));
  }
  // An empty value counts as whole, since there is nothing left to read, so ec must be tested too
  // to refuse "version=".
  if (ec != std::errc() || !whole) {
    return wrap(Error::New("error binding string parameter: invalid integer \"{}\"", text));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

}  // namespace brenvix::tokenissuer::api::conjur_server
