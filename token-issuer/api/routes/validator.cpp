#include "token-issuer/api/routes/validator.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/http/request.h"
#include "platform/openapi/errors.h"
#include "token-issuer/api/models/error_code.h"
#include "token-issuer/servertools/answer.h"

namespace brenvix::tokenissuer::api::routes {
namespace {

using openapi::MultiErrorInfo;
using openapi::OwnInfo;
using openapi::RequestErrorInfo;
using openapi::SchemaErrorInfo;

std::string LocationType(const RequestErrorInfo& info) {
  if (info.parameter_name) {
    return std::string(info.parameter_in == openapi::ParameterIn::kPath
                           ? models::kLocationPathParam
                           : models::kLocationQueryParam);
  }
  return info.request_body ? std::string(models::kLocationBody) : std::string();
}

}  // namespace

std::string RemoveAllNewLinesAndTabs(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  return out;
}

http::Exchange* RouterContextFrom(const Context& ctx) {
  http::Exchange* const* ex = ctx.ValueAs<http::Exchange*>(kRouterContextKey);
  return ex ? *ex : nullptr;
}

std::vector<models::ErrorCause> ErrCausesFromRequestErr(const Error& request_error) {
  const RequestErrorInfo* info = request_error.As<RequestErrorInfo>();
  if (!info) return {{RemoveAllNewLinesAndTabs(request_error.Message()), {}, {}}};
  std::string location = info->parameter_name.value_or(std::string());
  std::string location_type = LocationType(*info);

  std::optional<Error> multi;
  for (const Error& inner : request_error.Causes()) {
    if ((multi = openapi::FindInfo<MultiErrorInfo>(inner))) break;
  }
  if (!multi) {
    return {{RemoveAllNewLinesAndTabs(request_error.Message()), location, location_type}};
  }
  std::vector<models::ErrorCause> causes;
  for (const Error& member : multi->Causes()) {
    std::string text = RemoveAllNewLinesAndTabs(member.Message());
    if (const SchemaErrorInfo* s = member.As<SchemaErrorInfo>()) {
      text = s->reason;
      if (location_type == models::kLocationBody) {
        location = "RequestBody";
        for (const std::string& part : s->json_pointer) location += "." + part;
      }
    }
    causes.push_back({std::move(text), location, location_type});
  }
  return causes;
}

std::vector<models::ErrorCause> GetErrorCauses(const std::optional<Error>& err) {
  if (!err) return {};
  if (OwnInfo<MultiErrorInfo>(*err)) {
    std::vector<models::ErrorCause> out;
    for (const Error& member : err->Causes()) {
      for (models::ErrorCause& c : GetErrorCauses(member)) out.push_back(std::move(c));
    }
    return out;
  }
  if (OwnInfo<RequestErrorInfo>(*err)) return ErrCausesFromRequestErr(*err);
  return {{RemoveAllNewLinesAndTabs(err->Message()), {}, {}}};
}

namespace {

// What every validation context of a validator holds: the options' UserData.
Context ValidationBase(const ValidationOptions* options) {
  if (!options) return Context::Background();
  return Context::Background().WithValue(std::string(kUserDataKey), options->UserData);
}

// Whether the route's operation has security requirements to check.
bool HasSecurity(const openapi::Route& route) {
  if (!route.operation) return false;
  if (route.operation->security) return !route.operation->security->empty();
  return route.document && !route.document->security().empty();
}

Status Validate(http::Exchange& ex, const openapi::Router& router, const ValidationOptions* options,
                const Context& base) {
  const http::Request& req = ex.request();
  // Matched in the form the client escaped it, as the router did, so that an
  // escaped "/" stays inside its parameter.
  auto route = router.FindRoute(req.method, req.raw_path.empty() ? req.path : req.raw_path);
  if (!route) {
    if (auto route_error = openapi::FindInfo<openapi::RouteErrorInfo>(route.error()))
      return Fail(*route_error);
    return Failf("error validating route: {}", route.error().Message());
  }
  // Earlier steps may have rewritten parameter values (the team name is
  // lower-cased); validation sees what the handler will see.
  for (auto& [name, value] : route->path_params) {
    for (const http::PathParam& p : ex.params()) {
      if (p.key == name) value = p.value;
    }
  }

  static const openapi::Options kDefaults;
  const openapi::Options* opts = options ? &options->Options : &kDefaults;
  // Only the authentication hooks read the validation context: an operation
  // without security requirements (the issue-token one) goes without the
  // exchange's node, and uses the validator's own context without copying
  // it (all I/O threads share its reference count).
  std::optional<Context> with_exchange;
  if (HasSecurity(*route)) with_exchange = base.WithValue(std::string(kRouterContextKey), &ex);
  const Context& ctx = with_exchange ? *with_exchange : base;

  openapi::RequestInput in;
  in.method = req.method;
  in.path = req.path;
  in.raw_query = req.raw_query;
  in.headers = req.headers.All();
  // The body stays in the request: the handler reads it again from the start.
  in.read_body = [&req] { return req.ReadBody(); };
  json::Value parsed;
  in.parsed_body = &parsed;
  if (Status st = openapi::ValidateRequest(ctx, in, *route, *opts); !st) return st;
  // The handler decodes the body from what the validation parsed.
  if (!parsed.IsNull()) ex.Set(std::string(kParsedBodyKey), std::move(parsed));
  return {};
}

}  // namespace

Status ValidateRequestFromContext(http::Exchange& ex, const openapi::Router& router,
                                  const ValidationOptions* options) {
  return Validate(ex, router, options, ValidationBase(options));
}

const json::Value* ParsedBodyFrom(const http::Exchange& ex) {
  const std::any* v = ex.Get(kParsedBodyKey);
  return v == nullptr ? nullptr : std::any_cast<json::Value>(v);
}

http::HandlerFunc RequestValidator(std::shared_ptr<const openapi::Document> doc,
                                   std::shared_ptr<const ValidationOptions> options) {
  auto router = openapi::Router::New(std::move(doc));
  if (!router) {
    std::fprintf(stderr, "%s\n", router.error().Message().c_str());
    std::abort();
  }
  auto shared = std::make_shared<const openapi::Router>(std::move(*router));
  auto too_large = servertools::ErrCodeHandler(models::kRequestBodyTooLarge);
  auto no_match = servertools::ErrCodeHandler(models::kNoMatchingOperation);
  // Made once: a request adds only its own exchange to it.
  Context base = ValidationBase(options.get());
  return [shared, options, base, too_large, no_match](http::Exchange& ex) {
    Status st = Validate(ex, *shared, options.get(), base);
    if (st) return;
    const Error& err = st.error();
    if (err.Is(http::ErrBodyTooLarge())) {
      too_large(ex);
      return;
    }
    if (openapi::IsRouteFailure(err, openapi::RouteFailure::kNoMatchingOperation)) {
      no_match(ex);
      return;
    }
    servertools::WriteAnswer(ex,
                             models::kRequestValidationFailed.RouterAnswer(GetErrorCauses(err)));
    ex.Abort();
  };
}

}  // namespace brenvix::tokenissuer::api::routes
