/*
 * Turns a constant operation description and the caller's values into one API call and sorts what
 * comes back. A Call is filled first, with path values, checks, query, headers and body, and then
 * run once. The run methods share Send, which returns a kept failure before building any request,
 * and otherwise assembles the parameters and calls the client. An answer with a failed status goes
 * on to SortFailure, which replaces the plain status error by a documented record or an APIError;
 * other errors pass through unchanged.
 */
#include "client/xrm/ops/operation.h"

#include <fmt/format.h>

#include "client/xrm/errors.h"
#include "client/xrm/params.h"
#include "platform/httpclient/httpclient.h"

namespace xrm::ops {

using brenvix::Error;

namespace {

std::vector<std::string> ToStrings(std::span<const std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// "<status error>: error unmarshalling response body into <type>: <cause>",
// both errors kept as causes (the status error carries the status).
Error DecodeFailure(const Error& status_error, std::string_view type, const Error& cause) {
  return Error::Make(fmt::format("{}: error unmarshalling response body into {}: {}",
                                 status_error.Message(), type, cause.Message()),
                     {status_error, cause});
}

}  // namespace

Error Required(std::string_view field) {
  return Error::New("{} is required and must be specified", field);
}

// `info_` is a reference, so the description must outlive the Call. The path template is copied,
// because Path rewrites it.
Call::Call(const OperationInfo& info, brenvix::Context ctx)
    : info_(info), ctx_(std::move(ctx)), path_(info.path) {}

void Call::Path(std::string_view key, std::string_view field, const std::string& text) {
  // Doubled braces are literal ones to fmt, so the key `team` gives `{team}`.
  const std::string placeholder = fmt::format("{{{}}}", key);
  const std::string escaped = brenvix::httpclient::PathEscape(text);
  std::string out;
  std::size_t from = 0;
  // The search resumes behind the placeholder in the old text, so the value just inserted is not
  // scanned again.
  for (std::size_t at; (at = path_.find(placeholder, from)) != std::string::npos;
       from = at + placeholder.size()) {
    out.append(path_, from, at - from);
    out += escaped;
  }
  out.append(path_, from);
  path_ = std::move(out);
  // The unescaped text is kept for Send, which refuses unusable values in the order of these
  // calls. `field` is stored as a view and must outlive the Call.
  path_values_.emplace_back(field, text);
}

// Both bounds are inclusive: with a maximum of 255, a text of 255 characters passes and one of 256
// fails. An earlier failure is never replaced.
void Call::Length(std::string_view field, const std::string& text, std::optional<std::size_t> min,
                  std::optional<std::size_t> max) {
  if (failure_) return;
  const std::size_t n = Strlen(text);
  if (min && n < *min) {
    failure_ = Error::New("{} must have at least {} elements", field, *min);
  } else if (max && n > *max) {
    failure_ = Error::New("{} must have less than {} elements", field, *max);
  }
}

void Call::Require(std::string_view field, bool present) {
  if (!failure_ && !present) failure_ = Required(field);
}

void Call::Query(const std::string& key, const ParamValue& value, std::string_view format) {
  ParameterAddToHeaderOrQuery(query_, key, value, format);
}

void Call::Header(const std::string& name, const ParamValue& value) {
  ParameterAddToHeaderOrQuery(headers_, name, value, "");
}

ExecuteResult<std::string> Call::RunText(const Service& service) {
  std::optional<std::string> slot;
  // The callback fills `slot` while Send is running, so the captured reference stays valid. The
  // body is copied because it arrives as a view.
  Outcome o = Send(service, Decoding::kRaw, nullptr, [&slot](std::string_view body) {
    slot.emplace(body);
    return brenvix::Status();
  });
  if (o.error) return ExecuteResult<std::string>{std::nullopt, std::move(o.response), o.error};
  if (!slot) {
    // The status is read before the response is moved out in the next statement.
    const int status = o.response->status;
    return ExecuteResult<std::string>{std::nullopt, std::move(o.response), NoResultError(status)};
  }
  return ExecuteResult<std::string>{std::move(slot), std::move(o.response), std::nullopt};
}

ExecuteResult<void> Call::RunNone(const Service& service) {
  Outcome o = Send(service, Decoding::kJsonOrEmpty, nullptr);
  return ExecuteResult<void>{std::move(o.response), std::move(o.error)};
}

Call::Outcome Call::Send(const Service& service, Decoding decoding, ResultDecoder decode,
                         std::function<brenvix::Status(std::string_view)> raw) {
  if (failure_) return Outcome{std::nullopt, failure_};
  // Path values are checked after the kept failure, so a length or missing-value error is reported
  // first.
  for (const auto& [field, text] : path_values_) {
    if (auto refused = RefusePathValue(field, text)) return Outcome{std::nullopt, *refused};
  }
  CallParams p;
  p.span_name = std::string(info_.span_name);
  p.path = path_;
  p.method = std::string(info_.method);
  p.body = body_;
  const std::string content_type = SelectHeaderContentType(ToStrings(info_.consumes));
  if (!content_type.empty()) p.headers["Content-Type"] = content_type;
  const std::string accept = SelectHeaderAccept(ToStrings(info_.produces));
  if (!accept.empty()) p.headers["Accept"] = accept;
  // Headers set by the caller come last and replace a media-type header of the same name.
  for (const auto& [name, value] : headers_) p.headers[name] = value;
  p.query = query_;
  p.result = std::move(decode);
  p.empty_body_ok = decoding == Decoding::kJsonOrEmpty;
  if (decoding == Decoding::kRaw) p.raw_result = std::move(raw);

  CallResult r = service.client->CallAPI(ctx_, p);
  // Only a failed status has an error body to sort; an answer that ended
  // the call otherwise (a 429 whose wait cannot be read) keeps its error.
  if (!r.error || !r.response || !IsNonSuccessError(*r.error)) {
    return Outcome{std::move(r.response), std::move(r.error)};
  }
  return SortFailure(std::move(*r.response), *r.error);
}

Call::Outcome Call::SortFailure(brenvix::httpclient::Response response,
                                const Error& status_error) {
  // The body stays on the response, so the caller can read it again.
  if (response.body.empty()) return Outcome{std::move(response), status_error};
  auto parsed = ParseJson(response.body);
  // Once a status matches, the search ends: a body that does not fit the documented record is a
  // decoding failure, not a try at APIError.
  for (const ErrorBody& e : info_.errors) {
    if (e.status != response.status) continue;
    if (!parsed) return Outcome{std::move(response), DecodeFailure(status_error, e.type_name,
                                                                   parsed.error())};
    auto record = e.decode(*parsed);
    if (!record) {
      return Outcome{std::move(response), DecodeFailure(status_error, e.type_name,
                                                        record.error())};
    }
    ErrNonDefaultResponse typed{response.status, std::move(*record), std::string(e.type_name),
                                std::move(*parsed)};
    return Outcome{std::move(response), typed.AsError()};
  }
  APIError api;
  // Taken from the answer, so an error body without a status still yields an error that has one.
  api.StatusCode = response.status;
  if (!parsed) {
    return Outcome{std::move(response), DecodeFailure(status_error, "APIError", parsed.error())};
  }
  if (auto st = ReadJson(*parsed, api); !st) {
    return Outcome{std::move(response), DecodeFailure(status_error, "APIError", st.error())};
  }
  return Outcome{std::move(response), api.AsError()};
}

}  // namespace xrm::ops
