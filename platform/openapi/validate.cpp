/*
 * Checks a routed request in a fixed order: security, the parameters of the path item, those of
 * the operation, then the body. ValidateRequest drives the steps and either stops at the first
 * failure or gathers them all into one MultiError. Each parameter is looked up as text, turned
 * into a JSON value by Decode and passed to ValidateValue; a body is decoded by its media type and
 * takes the same last step. The helpers work on views into the caller's request, so its strings
 * and the body bytes must stay alive for the whole call.
 */
#include "platform/openapi/validate.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <numeric>

#include "platform/core/text.h"
#include "platform/openapi/errors.h"

namespace brenvix::openapi {
namespace {

// A header value as messages quote it: in double quotes, with quotes and
// backslashes escaped and control bytes as \xNN.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes. As
    // unsigned they fall through to the last branch, so UTF-8 text stays readable, while a tab
    // becomes \x09.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Query-component unescaping ("+" is a blank).
Result<std::string> QueryUnescape(std::string_view s) {
  auto decoded = text::PercentDecode(s, /*plus_is_space=*/true);
  // The error of PercentDecode is the position of the bad escape. Three characters cover a full
  // escape such as %zz, and substr stops at the end of the text when the escape is cut short.
  if (!decoded) return Failf("invalid URL escape {}", Quote(s.substr(decoded.error(), 3)));
  return std::move(*decoded);
}

// Keeps "absent" apart from "present but empty": `n=` gives present with an empty value, which
// ValidateParameter treats differently from a missing `n`.
struct Found {
  bool present = false;
  std::string value;
};

// The first pair with the name wins and later pairs are not looked at. Keys are decoded before the
// compare, so a bad escape in a key ahead of the match fails the lookup, whereas the values of
// other names are skipped undecoded.
Result<Found> QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would start over on
    // the same text without end.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    if (*key != name) continue;
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    return Found{true, std::move(*value)};
  }
  return Found{};
}

// The first value of the header `name`, or nullptr.
const std::string* FirstHeader(const RequestInput& in, std::string_view name) {
  // The pointer leads into the caller's header storage and is valid as long as that is.
  for (const auto& [k, v] : in.headers) {
    if (text::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

// Searches every Cookie header in order and takes the first match. Cookie names compare exactly,
// unlike header names, and values are not percent-decoded.
Found CookieValue(const RequestInput& in, std::string_view name) {
  for (const auto& [header, line] : in.headers) {
    if (!text::EqualFoldAscii(header, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return Found{true, std::string(v)};
    }
  }
  return {};
}

bool Has(const Schema& s, std::string_view type) {
  return std::find(s.types.begin(), s.types.end(), type) != s.types.end();
}

// The parameter text as the JSON value its schema expects. An empty text is
// no value at all.
Result<std::optional<json::Value>> Decode(const Schema* schema, const std::string& raw) {
  if (raw.empty()) return std::optional<json::Value>();
  // String is tried first, so a schema that allows both string and integer gets "5" as text.
  // Without a schema or a type the text is also kept as it came.
  if (!schema || schema->types.empty() || Has(*schema, "string")) {
    return std::optional<json::Value>(json::Value::String(raw));
  }
  if (Has(*schema, "integer")) {
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), i);
    // from_chars stops at the first character that does not fit, so "5x" reads 5 without an error;
    // comparing the end pointer rejects it. A leading blank or "+" and a value beyond 64 bits fail
    // as well.
    if (ec == std::errc() && p == raw.data() + raw.size()) {
      return std::optional<json::Value>(json::Value::Int(i));
    }
    // When the schema also allows number, text such as "1.5" goes on to the next branch.
    if (!Has(*schema, "number")) return Failf("value {}: an invalid integer", raw);
  }
  if (Has(*schema, "number")) {
    // Reading the text as a JSON document holds it to JSON's number syntax, and IsNumber turns
    // away other valid JSON such as true.
    auto parsed = json::ParseDocument(raw);
    if (parsed && parsed->IsNumber()) return std::optional<json::Value>(*parsed);
    return Failf("value {}: an invalid number", raw);
  }
  if (Has(*schema, "boolean")) {
    if (raw == "true") return std::optional<json::Value>(json::Value::Bool(true));
    if (raw == "false") return std::optional<json::Value>(json::Value::Bool(false));
    return Failf("value {}: an invalid boolean", raw);
  }
  // Reached for types such as array and object, which have no decoding from parameter text here.
  return Failf("value {}: a parameter of this type is not supported", raw);
}

Error SchemaFailure(const Error& e, bool multi) {
  // In multi-error mode the inner error is always a multi-error, so that
  // every failure becomes one located cause.
  if (multi && !OwnInfo<MultiErrorInfo>(e)) return MultiError({e});
  return e;
}

// The order matters: a missing value is settled first, then decoding, then emptiness, and the
// schema comes last. Each failure is wrapped in a ParameterError, so the message names the
// parameter and its place.
Status ValidateParameter(const RequestInput& in, const Route& route, const Parameter& p,
                         const Options& opts) {
  Found found;
  switch (p.in) {
    case ParameterIn::kPath:
      // The value comes from the route, where the router stored it while matching; in.path is not
      // parsed again.
      if (const std::string* v = route.PathParam(p.name)) found = Found{true, *v};
      break;
    case ParameterIn::kQuery: {
      auto q = QueryValue(in.raw_query, p.name);
      if (!q) return Fail(ParameterError(p, "", q.error()));
      found = std::move(*q);
      break;
    }
    case ParameterIn::kHeader:
      if (const std::string* v = FirstHeader(in, p.name)) found = Found{true, *v};
      break;
    case ParameterIn::kCookie:
      found = CookieValue(in, p.name);
      break;
  }
  // An empty value counts as present here, so a required parameter sent as `n=` is reported as
  // empty further down and not as missing.
  if (p.required && !found.present) {
    return Fail(ParameterError(p, std::string(kValueRequired), Error(std::string(kValueRequired))));
  }
  if (!found.present) return {};
  auto value = Decode(p.schema, found.value);
  if (!value) return Fail(ParameterError(p, "", value.error()));
  // `value` is a Result around an optional: the check above caught a failed decoding, this one an
  // empty text. An allowed empty value skips the schema.
  if (!*value) {
    if (!p.allow_empty_value) {
      return Fail(ParameterError(p, std::string(kEmptyValue), Error(std::string(kEmptyValue))));
    }
    return {};
  }
  if (!p.schema) return {};
  if (auto st = ValidateValue(*p.schema, **value, opts.multi_error); !st) {
    return Fail(ParameterError(p, "", SchemaFailure(st.error(), opts.multi_error)));
  }
  return {};
}

// The media type without parameters and blanks; compare it without regard
// to case.
std::string_view BareMediaType(std::string_view content_type) {
  // Without a semicolon find gives npos and substr keeps the whole text.
  // "Application/JSON;charset=UTF-8" gives "Application/JSON".
  return text::TrimBlanks(content_type.substr(0, content_type.find(';')));
}

// Also takes the structured suffix, as in "application/problem+json". Expects the result of
// BareMediaType, since a trailing parameter would hide the suffix; the size test keeps the
// subtraction from wrapping.
bool IsJSONMediaType(std::string_view bare) {
  constexpr std::string_view kSuffix = "+json";
  return text::EqualFoldAscii(bare, "application/json") ||
         (bare.size() >= kSuffix.size() &&
          text::EqualFoldAscii(bare.substr(bare.size() - kSuffix.size()), kSuffix));
}

// A url-encoded form as the object its schema describes: a field whose
// property is an array holds every value, any other field its first value.
// Fields keep the order of their names' first places. The pairs are sorted
// by name once, so a body of many names costs no search per pair.
Result<json::Value> DecodeForm(std::string_view data, const Schema& schema) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // One more than the number of "&" is the most pairs there can be; empty pairs are skipped, so it
  // may be fewer.
  pairs.reserve(static_cast<std::size_t>(std::count(data.begin(), data.end(), '&')) + 1);
  while (!data.empty()) {
    std::size_t amp = data.find('&');
    std::string_view pair = data.substr(0, amp);
    data = amp == std::string_view::npos ? std::string_view() : data.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  // The places of each name together, in the order they came.
  std::vector<std::size_t> by_name(pairs.size());
  std::iota(by_name.begin(), by_name.end(), std::size_t{0});
  // Stability keeps equal names in arrival order, so each run starts at the name's first place.
  // For "b=1&a=2&b=3" by_name becomes 1, 0, 2.
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](std::size_t a, std::size_t b) { return pairs[a].first < pairs[b].first; });
  // At a name's first place: where its run of places starts in `by_name`.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> run_at(pairs.size(), kNone);
  std::size_t names = 0;
  for (std::size_t i = 0; i < by_name.size(); ++i) {
    // A repeat keeps kNone. In the same example run_at becomes 1, 0, kNone, with two names
    // counted.
    if (i > 0 && pairs[by_name[i]].first == pairs[by_name[i - 1]].first) continue;
    run_at[by_name[i]] = i;
    ++names;
  }
  std::vector<json::Member> members;
  members.reserve(names);
  // Walking the places in arrival order, not the sorted ones, puts `b` before `a` in the example's
  // object.
  for (std::size_t place = 0; place < pairs.size(); ++place) {
    if (run_at[place] == kNone) continue;
    std::string& key = pairs[place].first;
    auto prop = schema.properties.find(key);
    json::Value v;
    if (prop != schema.properties.end() && Has(*prop->second, "array")) {
      std::vector<json::Value> items;
      // The run ends where the name changes. A property of array type gives an array even when the
      // name came once.
      for (std::size_t i = run_at[place]; i < by_name.size() && pairs[by_name[i]].first == key;
           ++i) {
        items.push_back(json::Value::String(std::move(pairs[by_name[i]].second)));
      }
      v = json::Value::Array(std::move(items));
    } else {
      v = json::Value::String(std::move(pairs[place].second));
    }
    // The key is moved out last, because the loop above still compares names with it.
    members.push_back({std::move(key), std::move(v)});
  }
  return json::Value::Object(std::move(members));
}

Status ValidateBody(const RequestInput& in, const RequestBody& body, const Options& opts) {
  std::string_view data;
  if (in.read_body) {
    auto read = in.read_body();
    if (!read) return Fail(BodyError("reading failed", read.error()));
    data = *read;
  }
  // No reader and a reader that returns nothing count alike. This comes before the media type, so
  // an empty optional body passes whatever its Content-Type says.
  if (data.empty()) {
    if (body.required) return Fail(BodyError("", Error(std::string(kValueRequired))));
    return {};
  }
  const std::string* header = FirstHeader(in, "Content-Type");
  const std::string_view content_type = header ? std::string_view(*header) : std::string_view();
  // A missing header is looked up as an empty media type, and the error then quotes "".
  const MediaType* mt = body.Find(content_type);
  if (!mt) {
    return Fail(
        BodyError("header Content-Type has unexpected value " + Quote(content_type), std::nullopt));
  }
  // A media type without a schema accepts the body undecoded, so parsed_body stays untouched too.
  if (!mt->schema) return {};
  const std::string_view bare = BareMediaType(content_type);
  const bool is_json = IsJSONMediaType(bare);
  json::Value value;
  if (is_json) {
    auto parsed = json::ParseDocument(data);
    if (!parsed) {
      // The parser's own error is replaced by a fixed text, so its details do not reach the
      // caller.
      return Fail(BodyError("failed to decode request body", Error(std::string(kInvalidJSONBody))));
    }
    value = std::move(*parsed);
  } else if (text::EqualFoldAscii(bare, "text/plain")) {
    value = json::Value::String(std::string(data));
  } else if (text::EqualFoldAscii(bare, "application/x-www-form-urlencoded")) {
    auto form = DecodeForm(data, *mt->schema);
    if (!form) return Fail(BodyError("failed to decode request body", form.error()));
    value = std::move(*form);
  } else {
    std::string lower(bare);
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Fail(BodyError("failed to decode request body",
                          Error::New("unsupported content type {}", Quote(lower))));
  }
  if (auto st = ValidateValue(*mt->schema, value, opts.multi_error); !st) {
    std::string reason = "doesn't match schema";
    if (!mt->schema->ref.empty()) reason += " " + mt->schema->ref;
    return Fail(BodyError(std::move(reason), SchemaFailure(st.error(), opts.multi_error)));
  }
  // The move comes after ValidateValue, which still reads the value. In multi-error mode the body
  // can pass and be handed over although another part of the request failed, so callers must go by
  // the returned status.
  if (in.parsed_body && is_json) {
    *in.parsed_body = std::move(value);
  }
  return {};
}

// The requirements are alternatives, and one that passes is enough; within an alternative every
// scheme must pass. An alternative that lists no schemes passes at once, even without a hook.
Status ValidateSecurity(const Context& ctx, const RequestInput& in, const Route& route,
                        const std::vector<SecurityRequirement>& reqs, const Options& opts) {
  if (reqs.empty()) return {};
  // AuthenticationInput holds a reference to the scheme, so the fallback for a failed lookup has
  // to be an object that outlives the call.
  static const SecurityScheme kNone{};
  std::vector<Error> failures;
  for (const SecurityRequirement& alt : reqs) {
    std::optional<Error> failed;
    for (const auto& [name, scopes] : alt.schemes) {
      if (!opts.authentication) {
        failed = Error(std::string(kMissingAuthenticationFunc));
        break;
      }
      // The loader made sure that every named scheme exists.
      const SecurityScheme* s = route.document ? route.document->FindSecurityScheme(name) : nullptr;
      AuthenticationInput ai{in, route, name, s ? *s : kNone, scopes};
      if (auto st = opts.authentication(ctx, ai); !st) {
        failed = st.error();
        // The first failing scheme settles its alternative, so each alternative adds one failure
        // to the report.
        break;
      }
    }
    if (!failed) return {};
    failures.push_back(*failed);
  }
  return Fail(SecurityRequirementsError(std::move(failures)));
}

}  // namespace

Status ValidateRequest(const Context& ctx, const RequestInput& input, const Route& route,
                       const Options& options) {
  if (!route.operation || !route.path_item)
    return Fail(RouteError(RouteFailure::kNoMatchingOperation));
  const Operation& op = *route.operation;
  std::vector<Error> failures;
  // Returns true when validation must stop here (first-failure mode).
  auto record = [&](Status st) {
    if (st) return false;
    failures.push_back(st.error());
    return !options.multi_error;
  };
  static const std::vector<SecurityRequirement> kNoRequirements;
  // A list on the operation replaces the document's, even when it is empty, and an empty one turns
  // security off for that operation.
  const std::vector<SecurityRequirement>& security =
      op.security ? *op.security : (route.document ? route.document->security() : kNoRequirements);
  if (record(ValidateSecurity(ctx, input, route, security, options))) return Fail(failures.front());
  for (const Parameter* p : route.path_item->parameters) {
    // An operation's parameter replaces the path item's when both name and place match: an `id` in
    // the query leaves the path's `id` in force.
    bool overridden =
        std::any_of(op.parameters.begin(), op.parameters.end(),
                    [&](const Parameter* o) { return o->in == p->in && o->name == p->name; });
    if (overridden) continue;
    if (record(ValidateParameter(input, route, *p, options))) return Fail(failures.front());
  }
  for (const Parameter* p : op.parameters) {
    if (record(ValidateParameter(input, route, *p, options))) return Fail(failures.front());
  }
  if (op.request_body && !options.exclude_request_body) {
    // The body comes last, so in first-failure mode read_body is not called once security or a
    // parameter has failed.
    if (record(ValidateBody(input, *op.request_body, options))) return Fail(failures.front());
  }
  if (failures.empty()) return {};
  if (!options.multi_error) return Fail(failures.front());
  // A single failure is wrapped as well, so callers in this mode can rely on one shape.
  return Fail(MultiError(std::move(failures)));
}

}  // namespace brenvix::openapi
