// The raw server-sync call: POST /v1/server_sync, with the answer taken as
// JSON or as the product's patch document by its content type.
#include <fmt/format.h>

#include <tuple>

#include "client/xrm/api_client.h"
#include "client/xrm/models/error_bodies.h"
#include "client/xrm/models/request_error_bodies.h"
#include "client/xrm/models/server_agent.h"
#include "client/xrm/models/unauthorized_and_unavailable_bodies.h"
#include "platform/core/text.h"
#include "tel/tracer.h"

namespace xrm {

using brenvix::Error;
using brenvix::Fail;
using brenvix::Failf;
using brenvix::Result;
using brenvix::Status;

namespace {

// Spelled in lower case because ParseMediaType lowers its result before SyncServerRaw compares it
// with this value.
constexpr std::string_view kPatchMediaType = "application/qdx-patch-v1";

// Accepts printable ASCII apart from the separators listed below. The range test drops control
// bytes, the space, DEL and non-ASCII bytes, while '-', '+' and '.' pass, so "qdx-patch-v1" is a
// valid subtype.
bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The media type of a Content-Type value, lower case; parameters are
// checked for form and then ignored.
Result<std::string> ParseMediaType(std::string_view value) {
  // Without a ';' the find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" yields "Application/JSON" here and " charset=utf-8" as the rest below.
  std::string_view type = brenvix::text::TrimBlanks(value.substr(0, value.find(';')));
  if (type.empty()) return Failf("no media type");
  std::size_t slash = type.find('/');
  std::string_view major = type.substr(0, slash);
  // Checked before the missing slash, so a bare "json" passes this test and gets the slash
  // message, while "@/x" is told that it has no media type.
  if (major.empty() || !std::all_of(major.begin(), major.end(), IsTokenChar)) {
    return Failf("no media type");
  }
  if (slash == std::string_view::npos) return Failf("no \"/\" after the media type");
  std::string_view minor = type.substr(slash + 1);
  if (minor.empty()) return Failf("no subtype after the \"/\"");
  // '/' and the space are not token characters, so "a/b/c" and "text/plain x" both end here.
  if (!std::all_of(minor.begin(), minor.end(), IsTokenChar)) {
    return Failf("unexpected text after the media subtype");
  }
  std::size_t semi = value.find(';');
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  // A trailing ';' is accepted because the blank rest ends the loop. An empty parameter in the
  // middle, as in "a/b;;c=d", has no '=' and is refused.
  while (!brenvix::text::TrimBlanks(rest).empty()) {
    std::size_t next = rest.find(';');
    std::string_view param = brenvix::text::TrimBlanks(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || eq == 0) return Failf("a malformed media-type parameter");
    std::string_view k = param.substr(0, eq);
    std::string_view v = param.substr(eq + 1);
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    // Blanks around '=' are refused, since "charset = x" leaves "charset " as the key and a space
    // is no token character.
    if (!std::all_of(k.begin(), k.end(), IsTokenChar) ||
        (!quoted && (v.empty() || !std::all_of(v.begin(), v.end(), IsTokenChar)))) {
      return Failf("a malformed media-type parameter");
    }
    // Leaving here matters: npos + 1 wraps to 0, so remove_prefix would drop nothing and the loop
    // would repeat on the same parameter.
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  std::string out(type);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses the body and reads it into the model type the caller picks. A parse failure is carried
// over into the Status, so bad JSON and a wrong field type leave through the same wrapped error,
// which keeps the HTTP status. On success the record travels inside ErrNonDefaultResponse, next to
// its type name and the parsed JSON.
template <typename Record>
Error DecodeTyped(int status, const std::string& body, std::string_view name) {
  Record record;
  auto parsed = brenvix::json::ParseDocument(body);
  Status st = parsed ? ReadJson(*parsed, record) : Status(std::unexpected(parsed.error()));
  if (!st) {
    return WithStatus(
        status,
        Error::Wrap(fmt::format("error unmarshalling response body into {}", name), st.error()));
  }
  // st can be good only when parsed holds a document, so *parsed is valid here and can be moved
  // out.
  return ErrNonDefaultResponse{status, std::move(record), std::string(name), std::move(*parsed)}
      .AsError();
}

}  // namespace

// Turns a failed answer into an error and has no success path, so the caller must have settled
// that the status is a failure. An empty body is handled first, which reports the status itself
// instead of a JSON parse failure.
Error DecodeSyncServerError(int status, const std::string& body) {
  if (body.empty()) {
    return AnswerError(
        status,
        fmt::format("received non-successful status code {} with empty response body", status));
  }
  switch (status) {
    case 400:
      return DecodeTyped<BadRequestResponse>(status, body, "BadRequestResponse");
    case 401:
      return DecodeTyped<UnauthorizedAccessResponse>(status, body, "UnauthorizedAccessResponse");
    case 404:
      return DecodeTyped<NotFoundResponse>(status, body, "NotFoundResponse");
    case 503:
      return DecodeTyped<ServiceUnavailableResponse>(status, body, "ServiceUnavailableResponse");
    default: {
      APIError api;
      auto parsed = brenvix::json::ParseDocument(body);
      Status st = parsed ? ReadJson(*parsed, api) : Status(std::unexpected(parsed.error()));
      if (!st) {
        return WithStatus(
            status, Error::Wrap("error unmarshalling response body into APIError", st.error()));
      }
      // Set after the read, so the status of the HTTP answer stands whatever the body held.
      api.StatusCode = status;
      return api.AsError();
    }
  }
}

// Each return fills either the result or the error, not both. The response goes along with both
// kinds, and is absent only when the request body could not be written or Execute gave no
// response.
ServerSyncOutcome APIClient::SyncServerRaw(const Context& caller_ctx, const std::string& protocol,
                                           const std::optional<std::string>& version,
                                           const std::optional<std::string>& have) const {
  // A client span through the process-wide tracer, as CallAPI starts one,
  // ended on every way out.
  Context ctx = caller_ctx;
  std::shared_ptr<brenvix::tel::Span> span;
  if (cfg_->EnableTelemetry) {
    // The returned context replaces ctx, so the header lookup and Execute below work under the new
    // span.
    std::tie(ctx, span) =
        brenvix::tel::GlobalTracer()->StartSpan(caller_ctx, "serveragentapi.syncServer");
  }
  // Holds a plain pointer, which is null with telemetry off. It is declared after the shared_ptr
  // and so destroyed before it, which keeps the span alive until End has run.
  struct EndSpan {
    brenvix::tel::Span* span;
    ~EndSpan() {
      if (span) span->End();
    }
  } end_span{span.get()};
  RawRequest req;
  req.method = "POST";
  req.path = "/v1/server_sync";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, application/qdx-patch-v1");
  for (const auto& [name, value] : HeadersFromCtx(ctx)) req.headers.Set(name, value);
  auto body = WriteJson(ServerSyncRequest{protocol, version, have});
  if (!body) return ServerSyncOutcome{std::nullopt, std::nullopt, body.error()};
  req.body = brenvix::json::Encode(*body, true);

  CallResult sent = Execute(ctx, req);
  if (sent.error) {
    Error e = Error::Wrap("error executing the API request", *sent.error);
    if (!sent.response) return ServerSyncOutcome{std::nullopt, std::nullopt, std::move(e)};
    // The answer that ended the call stays, its status on the error.
    const int status = sent.response->status;
    return ServerSyncOutcome{std::nullopt, std::move(sent.response), WithStatus(status, e)};
  }
  std::optional<Response>& resp = sent.response;
  // Read before the returns below, whose braces evaluate left to right and move the response out
  // before the error is built.
  const int status = resp->status;
  // Must come before the status tests: a redirect status lies below 400 and would otherwise go on
  // to be judged by its content type.
  if (resp->redirect_refused) {
    Error e = RedirectRefusedError(status, *resp->redirect_refused);
    return ServerSyncOutcome{std::nullopt, std::move(*resp), std::move(e)};
  }
  // No change: the default result has Changed false and neither data nor patch. This has to
  // precede the content-type parsing, where an answer without that header fails.
  if (status == 204) return ServerSyncOutcome{ServerSyncResult{}, std::move(*resp), std::nullopt};
  if (resp->status > 399) {
    // Built before the return because the decoder reads the body that the return moves away.
    Error e = DecodeSyncServerError(resp->status, resp->body);
    return ServerSyncOutcome{std::nullopt, std::move(*resp), e};
  }
  // A missing header becomes an empty text, which ParseMediaType refuses with "no media type".
  std::string content_type = resp->headers.Get("Content-Type").value_or("");
  auto media = ParseMediaType(content_type);
  if (!media) {
    return ServerSyncOutcome{
        std::nullopt, std::move(*resp),
        WithStatus(status, Error::Wrap(fmt::format("error parsing response Content-Type {}",
                                                   brenvix::text::QuotePrintableOnly(content_type)),
                                       media.error()))};
  }
  if (*media == "application/json") {
    auto data = std::make_shared<ServerSyncResponse>();
    auto parsed = brenvix::json::ParseDocument(resp->body);
    // ReadObject takes null as success and leaves the record alone, so without this test a null
    // body would pass for a change with empty data.
    if (parsed && parsed->IsNull()) {
      return ServerSyncOutcome{std::nullopt, std::move(*resp), NoResultError(status)};
    }
    Status st = parsed ? ReadJson(*parsed, *data) : Status(std::unexpected(parsed.error()));
    if (!st) {
      return ServerSyncOutcome{
          std::nullopt, std::move(*resp),
          WithStatus(status,
                     Error::Wrap("error unmarshalling response body into ServerSyncResponse",
                                 st.error()))};
    }
    return ServerSyncOutcome{ServerSyncResult{true, std::move(data), std::nullopt},
                             std::move(*resp), std::nullopt};
  }
  if (*media == kPatchMediaType) {
    // A copy, so that the patch bytes are in the result and also remain in the response body.
    std::string patch = resp->body;
    return ServerSyncOutcome{ServerSyncResult{true, nullptr, std::move(patch)}, std::move(*resp),
                             std::nullopt};
  }
  return ServerSyncOutcome{
      std::nullopt, std::move(*resp),
      AnswerError(status, fmt::format("unexpected response Content-Type {} for /v1/server_sync",
                                      brenvix::text::Quote(*media)))};
}

}  // namespace xrm
