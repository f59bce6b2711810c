/*
 * Builds a REST client from settings and turns a call's parameters into an HTTP request and a
 * sorted result. NewAPIClient joins configuration, token cache and transport, and gives the
 * transport two callbacks: one authorizes a pending request, the other drops a refused token from
 * the cache. CallAPI picks the body encoding, merges headers, sends through Execute, then checks
 * redirect, status and body in that order. GetVaultJWKS goes through the operation engine instead.
 */
#include "client/xrm/api_client.h"

#include <fmt/format.h>

#include <random>

#include "client/xrm/ops/operation.h"
#include "client/xrm/token_cache.h"
#include "client/xrm/transport.h"
#include "client/xrm/utils/print_curl.h"
#include "client/xrm/vault_jwks.h"
#include "tel/tracer.h"

namespace xrm {

using brenvix::Error;
using brenvix::Fail;
using brenvix::Failf;
using brenvix::Result;
using brenvix::Status;
namespace http = brenvix::httpclient;

namespace {

constexpr std::string_view kCtxHeadersKey = "xrm.ctxHeadersKey";

// The authorization step of every attempt: credentials of the mode, the
// command line when asked, the User-Agent hook.
Status Authorize(const Configuration& cfg, AuthTokenCache& tokens, const std::string& base_url,
                 const brenvix::Context& ctx, PendingRequest& req) {
  const std::string& mode = cfg.AuthorizationMode.value;
  if (mode == kAuthModeNone) {
  } else if (mode == kAuthModeAPIKey) {
    auto token = tokens.GetToken(ctx);
    if (!token) return Fail(token.error());
    req.headers.Set("Authorization", "Bearer " + *token);
    // Moved only after the header was built from it, since the move may leave the token empty.
    req.service_token = std::move(*token);
  } else if (mode == kAuthModeBearerToken) {
    req.headers.Set("Authorization", "Bearer " + cfg.BearerToken);
  } else if (mode == kAuthModeOAuth2TokenSource) {
    if (!cfg.OAuth2TokenSource) return Fail(ErrOAuth2TokenSourceMissing());
    auto token = cfg.OAuth2TokenSource->Token();
    if (!token) return Fail(token.error());
    req.headers.Set("Authorization", token->TokenType + " " + token->AccessToken);
  } else if (mode == kAuthModeBVXToken) {
    req.headers.Set("X-BVX-Token", cfg.BVXToken);
    if (!cfg.WorkloadRole.empty()) req.headers.Set("X-BVX-Workload-Role", cfg.WorkloadRole);
  } else {
    // A mode that matches no branch fails the attempt, so only an explicit kAuthModeNone goes out
    // without credentials.
    return Fail(ErrAuthModeUnset());
  }
  // Runs after the credentials are set and before the hook below, so the line is built without the
  // hook's User-Agent. A failure to print ends the attempt.
  if (cfg.EnablePrintCurl) {
    utils::CurlRequest line{req.method, req.path, req.query, req.headers, req.body};
    if (Status st = utils::PrintCurl(utils::CurlClient{base_url, {}}, line); !st) return st;
  }
  if (cfg.UserAgentHook) req.headers.Set("User-Agent", cfg.UserAgentHook());
  return {};
}

// Escapes a value for a quoted Content-Disposition parameter: a"b becomes a\"b, so the quote does
// not end the parameter early.
std::string MultipartQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Two 64-bit draws, each padded to 16 hex digits, give a fixed 32 characters. The generator is per
// thread, so concurrent calls need no lock.
std::string NewBoundary() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

}  // namespace

Context WithContextHeaders(const Context& ctx, std::map<std::string, std::string> headers) {
  return ctx.WithValue(std::string(kCtxHeadersKey), std::move(headers));
}

std::map<std::string, std::string> HeadersFromCtx(const Context& ctx) {
  if (const auto* h = ctx.ValueAs<std::map<std::string, std::string>>(kCtxHeadersKey)) return *h;
  return {};
}

// Only the address of common_ may be kept here: the base is built before the member. NewAPIClient
// fills in its client pointer later.
APIClient::APIClient() : APIServices(&common_) {}
APIClient::~APIClient() = default;

Result<std::shared_ptr<APIClient>> NewAPIClient(std::vector<ConfigOption> options,
                                                const EnvLookup& getenv) {
  auto cfg = NewConfiguration(options, getenv);
  if (!cfg) return Fail(cfg.error());
  std::shared_ptr<APIClient> client(new APIClient());
  client->cfg_ = *cfg;
  client->token_cache_ = std::make_unique<AuthTokenCache>(client->cfg_);
  // The callbacks hold a raw pointer because the client owns the transport that receives them; a
  // shared_ptr would make a cycle and keep the client alive forever. They dereference
  // http_client_, which stays null until the transport is stored below, so they must not run
  // during Transport::New.
  APIClient* self = client.get();
  auto transport = Transport::New(
      client->cfg_,
      [self](const brenvix::Context& ctx, PendingRequest& req) {
        return Authorize(*self->cfg_, *self->token_cache_, self->http_client_->base_url(), ctx,
                         req);
      },
      [self](const std::string& refused) { self->token_cache_->Drop(refused); });
  if (!transport) return Fail(transport.error());
  client->http_client_ = std::move(*transport);
  client->common_.client = self;
  return client;
}

std::shared_ptr<http::Client> APIClient::GetHTTPClient() const {
  return http_client_->http_client();
}

std::shared_ptr<RoundTripper> APIClient::GetHTTPDefaultTransport() const {
  return http_client_->transport();
}

void APIClient::SetRoundTripper(std::shared_ptr<RoundTripper> transport) {
  cfg_->RoundTripper = std::move(transport);
}

CallResult APIClient::Execute(const Context& ctx, const RawRequest& request) const {
  PendingRequest p{request.method, request.path, request.headers, request.query, request.body};
  return http_client_->Execute(ctx, p);
}

CallResult APIClient::CallAPI(const Context& caller_ctx, const CallParams& params) const {
  // A client span of the operation through the process-wide tracer (a
  // no-op unless telemetry is on), ended on every way out.
  Context ctx = caller_ctx;
  std::shared_ptr<brenvix::tel::Span> span;
  if (cfg_->EnableTelemetry && !params.span_name.empty()) {
    std::tie(ctx, span) = brenvix::tel::GlobalTracer()->StartSpan(caller_ctx, params.span_name);
  }
  // Declared after span, so it is destroyed first and its borrowed pointer is still valid when End
  // runs.
  struct EndSpan {
    brenvix::tel::Span* span;
    ~EndSpan() {
      if (span) span->End();
    }
  } end_span{span.get()};
  RawRequest req;
  req.method = params.method;
  req.path = params.path;
  for (const auto& [name, value] : params.headers) req.headers.Set(name, value);
  req.query = params.query;

  const bool has_body_method =
      params.method == "POST" || params.method == "PUT" || params.method == "PATCH";
  // Files take precedence over params.body and turn form fields into parts of the same multipart
  // body, whatever the method. A key with two values yields two parts of the same name.
  if (!params.files.empty()) {
    std::string boundary = NewBoundary();
    std::string body;
    for (const auto& [key, values] : params.form) {
      for (const std::string& v : values) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                MultipartQuote(key) + "\"\r\n\r\n" + v + "\r\n";
      }
    }
    for (const FilePart& f : params.files) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
              MultipartQuote(f.field_name) + "\"; filename=\"" + MultipartQuote(f.file_name) +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content + "\r\n";
    }
    // The closing delimiter has two extra dashes: boundary "ab" opens each part with "--ab" and
    // ends the body with "--ab--".
    body += "--" + boundary + "--\r\n";
    req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = std::move(body);
  } else if (!params.form.empty() && has_body_method) {
    // A Content-Type given by the operation is kept; the form default only fills a gap.
    if (!req.headers.Has("Content-Type")) {
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    req.body = EncodeQuery(params.form);
  }

  // Applied after the operation's headers so that the context's values win, and before the JSON
  // default below so that a Content-Type from the context suppresses it.
  for (const auto& [name, value] : HeadersFromCtx(ctx)) req.headers.Set(name, value);

  // The optional is tested, not its text, so a present but empty body is still sent as a body.
  if (has_body_method && params.body && params.files.empty() && params.form.empty()) {
    req.body = params.body;
    if (!req.headers.Has("Content-Type")) req.headers.Set("Content-Type", "application/json");
  }

  CallResult sent = Execute(ctx, req);
  if (sent.error) {
    Error e = Error::Wrap("error executing the API request", *sent.error);
    if (!sent.response) return CallResult{std::nullopt, std::move(e)};
    // The answer that ended the call stays, its status on the error.
    const int status = sent.response->status;
    return CallResult{std::move(sent.response), WithStatus(status, e)};
  }
  // Relies on Execute giving a response whenever it gives no error; the optional is dereferenced
  // unchecked from here on.
  std::optional<Response>& resp = sent.response;
  const int status = resp->status;
  // Must precede the status checks: a refused 302 is not above 399 and would otherwise go on to be
  // decoded as a success.
  if (resp->redirect_refused) {
    Error e = RedirectRefusedError(status, *resp->redirect_refused);
    return CallResult{std::move(*resp), std::move(e)};
  }
  if (status == 204 || status == 304) return CallResult{std::move(*resp), std::nullopt};
  if (status > 399) return CallResult{std::move(*resp), NonSuccessError(status)};
  // A body that does not read keeps its answer beside the error.
  auto unreadable = [&](const Error& cause) {
    return CallResult{
        std::move(*resp),
        WithStatus(status, Error::Wrap("error unmarshalling the raw HTTP response body", cause))};
  };
  // Takes priority over empty_body_ok and result, so the raw handler also receives empty bodies.
  if (params.raw_result) {
    if (Status st = params.raw_result(resp->body); !st) return unreadable(st.error());
    return CallResult{std::move(*resp), std::nullopt};
  }
  if (params.empty_body_ok && resp->body.empty()) return CallResult{std::move(*resp), std::nullopt};
  auto parsed = brenvix::json::ParseDocument(resp->body);
  if (!parsed) return unreadable(parsed.error());
  // A JSON null counts as success without calling the decoder, so the caller's result object keeps
  // what it held before.
  if (params.result && !parsed->IsNull()) {
    if (Status st = params.result(*parsed); !st) return unreadable(st.error());
  }
  return CallResult{std::move(*resp), std::nullopt};
}

GetVaultJWKSOutcome GetVaultJWKS(const APIClient& client, const Context& ctx,
                                 const std::string& team_name) {
  // The generated operation's call, which the client's own library cannot
  // reach: what the operation engine sends and sorts, unchanged.
  static constexpr std::string_view kJson[] = {"application/json"};
  // Static, like kJson, so the tables outlive the call object that is built from them.
  static constexpr ops::OperationInfo kInfo{
      "teamsapi.getVaultJWKS", "GET", "/v1/teams/{team_name}/vault/jwks.json", {}, kJson, {}};
  ops::Call call(kInfo, ctx);
  call.Path("team_name", "teamName", team_name);
  ExecuteResult<GetVaultJWKSResponse> r = call.Run<GetVaultJWKSResponse>(client.common());
  return GetVaultJWKSOutcome{std::move(r.result), std::move(r.response), std::move(r.error)};
}

}  // namespace xrm
