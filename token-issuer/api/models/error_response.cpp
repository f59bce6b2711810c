/*
 * Writes the error body as JSON and reads it back. Writing goes member by member in a fixed order,
 * and causes share one helper whether they stand alone or in a list. Reading parses the text
 * first, then runs a table of member names and setters that store straight into the result. A
 * failure at either stage is returned in place of a partly filled body.
 */
#include "token-issuer/api/models/error_response.h"

#include "platform/core/json_reader.h"
#include "platform/core/json_writer.h"
#include "token-issuer/api/models/wire_decode.h"

namespace brenvix::tokenissuer::api::models {
namespace {

void WriteCause(json::Writer& w, const ErrorCause& c) {
  w.BeginObject().Key("error").String(c.error);
  // An empty location means there is none, so the member is dropped instead of being written as
  // "".
  if (!c.location.empty()) w.Key("location").String(c.location);
  if (!c.location_type.empty()) w.Key("location_type").String(c.location_type);
  w.EndObject();
}

Status DecodeCause(const json::Value& v, const std::string& path, ErrorCause& c) {
  // The setters hold references to `c` and serve for this one call only.
  const wire::Field fields[] = {
      {"error", [&](const json::Value& x,
                    const wire::FieldPath& p) { return wire::SetString(x, p, c.error); }},
      {"location", [&](const json::Value& x,
                       const wire::FieldPath& p) { return wire::SetString(x, p, c.location); }},
      {"location_type",
       [&](const json::Value& x, const wire::FieldPath& p) {
         return wire::SetString(x, p, c.location_type);
       }},
  };
  return wire::DecodeObject(v, path, fields);
}

}  // namespace

ErrorCause ErrorCause::WithError(std::string text) const {
  // Works on a copy, so calls can be chained and the original cause stays as it was.
  ErrorCause c = *this;
  c.error = std::move(text);
  return c;
}

ErrorCause ErrorCause::WithLocation(std::string loc) const {
  ErrorCause c = *this;
  c.location = std::move(loc);
  return c;
}

ErrorCause NewErrorCause(const Error& error, std::string_view location_type) {
  // The location stays empty here; a caller that knows it adds it with WithLocation.
  return ErrorCause{error.Message(), {}, std::string(location_type)};
}

std::string ToJSON(const ErrorResponse& r) {
  json::Writer w;
  w.BeginObject().Key("code").Int(r.code).Key("error").String(r.error);
  if (!r.error_cause.empty()) {
    w.Key("error_cause").BeginArray();
    for (const ErrorCause& c : r.error_cause) WriteCause(w, c);
    w.EndArray();
  }
  w.EndObject();
  return std::move(w).str();
}

std::string ToJSON(const ErrorCause& c) {
  json::Writer w;
  WriteCause(w, c);
  return std::move(w).str();
}

Result<ErrorResponse> ParseErrorResponse(std::string_view text) {
  auto doc = json::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  ErrorResponse r;
  const wire::Field fields[] = {
      {"code", [&](const json::Value& x,
                   const wire::FieldPath& p) { return wire::SetInt32(x, p, r.code); }},
      {"error", [&](const json::Value& x,
                    const wire::FieldPath& p) { return wire::SetString(x, p, r.error); }},
      {"error_cause",
       [&](const json::Value& x, const wire::FieldPath& p) -> Status {
         // Null also clears causes that an earlier member of the same name has stored.
         if (x.IsNull()) {
           r.error_cause.clear();
           return {};
         }
         if (!x.IsArray()) return Fail(wire::TypeError(x, p.str(), "[]ErrorCause"));
         // Sized up front, so each item decodes into its own slot and keeps its place in the list.
         std::vector<ErrorCause> causes(x.Items().size());
         std::optional<Error> first;
         for (std::size_t i = 0; i < causes.size(); ++i) {
           // A bad item does not stop the loop. If items 1 and 3 both fail, item 2 is still
           // decoded and the error of item 1 is the one reported.
           if (auto st = DecodeCause(x.Items()[i], "ErrorCause", causes[i]); !st && !first) {
             first = st.error();
           }
         }
         r.error_cause = std::move(causes);
         if (first) return Fail(*first);
         return {};
       }},
  };
  // On failure `r` is dropped, including any members already set.
  if (auto st = wire::DecodeObject(*doc, "ErrorResponse", fields); !st) return Fail(st.error());
  return r;
}

}  // namespace brenvix::tokenissuer::api::models
