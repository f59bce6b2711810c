/*
 * Sends one product request through the generic call path and flattens the result into status,
 * headers, body and error. CallProduct fills the outcome from the response first, then lets
 * StatusError pick the error for statuses above 399.
 */
#include "token-issuer/apiclient/sdk_call.h"

#include "client/xrm/api_client.h"
#include "client/xrm/errors.h"
#include "platform/core/json_reader.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::apiclient {
namespace {

// An empty body keeps the status error and a body that is not JSON yields the unmarshalling error,
// so a 404 becomes the typed error only past both checks.
Error StatusError(const httpclient::Response& r, const Error& status_error) {
  if (r.body.empty()) return status_error;
  auto parsed = json::ParseDocument(r.body);
  if (!parsed) return Error::Wrap("error unmarshalling the raw HTTP response body", parsed.error());
  if (r.status == 404) {
    xrm::ErrNonDefaultResponse typed;
    typed.StatusCode = 404;
    return typed.AsError();
  }
  xrm::APIError api;
  if (auto st = xrm::ReadJson(*parsed, api); !st) return status_error;
  return api.AsError();
}

}  // namespace

// CallProduct passes call.path on as given, so callers escape each segment themselves.
std::string EscapePathSegment(const std::string& s) { return httpclient::PathEscape(s); }

RawOutcome CallProduct(const xrm::APIClient& client, const Context& ctx, const RawCall& call) {
  xrm::CallParams p;
  p.span_name = call.span_name;
  p.method = call.method;
  p.path = call.path;
  p.body = call.body;
  for (const auto& [k, v] : call.headers) p.headers[k] = v;
  xrm::CallResult r = client.CallAPI(ctx, p);
  RawOutcome out;
  if (!r.response) {
    out.err = r.error;
    return out;
  }
  out.status = r.response->status;
  for (const auto& line : r.response->headers.lines()) out.headers.emplace_back(line.name, line.value);
  out.body = r.response->body;
  if (r.response->status > 399) {
    out.err = StatusError(*r.response, *r.error);
  } else if (r.error) {
    out.err = r.error;
  }
  return out;
}

}  // namespace brenvix::apiclient
