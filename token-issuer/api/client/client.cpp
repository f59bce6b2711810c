/*
 * Builds the issue-token POST, sends it through a replaceable transport and sorts the answer by
 * status. Client builds a request from its Server, and Send runs the editors over it before
 * handing it to HTTPClient. ClientWithResponses wraps such a client and passes the raw answer to
 * ParseIssueBVXTokenResponse. NewClient must finish its set-up first, because the trailing slash
 * it adds to Server decides how Resolve joins the paths.
 */
#include "token-issuer/api/client/client.h"

namespace brenvix::tokenissuer::api::client {
namespace {

class PlatformDoer : public HttpRequestDoer {
 public:
  explicit PlatformDoer(std::shared_ptr<const httpclient::Client> c) : c_(std::move(c)) {}
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
    return c_->Do(ctx, request);
  }

 private:
  std::shared_ptr<const httpclient::Client> c_;
};

// One path segment in the simple style. A segment of dots alone has its
// dots encoded too: resolved as written, it would move the request to
// another path.
std::string Segment(std::string_view s) {
  // ".." becomes "%2E%2E", while "a..b" and the empty string go to PathEscape.
  if (!s.empty() && s.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  return httpclient::PathEscape(s);
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  std::size_t i = path.starts_with('/') ? 1 : 0;
  // The bound includes path.size() so that the empty segment after a final "/" is visited too. It
  // is pushed like any other and gives the result its closing slash: "/a/b/../c/" leaves "a", "c"
  // and "", which join to "/a/c/".
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? path.npos : slash - i);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so the path cannot rise above the root. As
      // the last segment it leaves a directory: "/a/b/.." becomes "/a/".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    i = slash + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

// Resolves the relative reference "./<relative>" against `server`: the
// last segment of the base path (after its last "/") is replaced; the base
// query and fragment are dropped.
Result<std::string> Resolve(std::string_view server, std::string_view relative) {
  // Parsing only validates here; the pieces are cut from the original text, so the origin is kept
  // as it was written.
  auto parts = httpclient::ParseUrl(server);
  if (!parts) return Fail(parts.error());
  std::size_t scheme_end = server.find("://");
  if (scheme_end == std::string_view::npos) {
    return Failf("base URL \"{}\" is not an absolute URL", httpclient::RedactUrl(server));
  }
  std::size_t path_start = server.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = server.substr(0, path_start);
  std::string_view rest = path_start == std::string_view::npos ? "" : server.substr(path_start);
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  std::size_t last_slash = path.rfind('/');
  std::string dir =
      last_slash == std::string_view::npos ? "/" : std::string(path.substr(0, last_slash + 1));
  return std::string(origin) + RemoveDotSegments(dir) + std::string(relative);
}

// A substring test, so "application/problem+json" counts as well; a missing header does not.
bool IsJSON(const HttpResponse& r) {
  auto ct = r.headers.Get("Content-Type");
  return ct && ct->find("json") != std::string::npos;
}

}  // namespace

std::shared_ptr<HttpRequestDoer> DoerOf(std::shared_ptr<const httpclient::Client> client) {
  return std::make_shared<PlatformDoer>(std::move(client));
}

Result<HttpRequest> NewIssueBVXTokenRequestWithBody(std::string_view server,
                                                    std::string_view team_name,
                                                    std::string_view connection_name,
                                                    std::string_view content_type,
                                                    std::string body) {
  // No leading slash, since Resolve appends this text to a directory that ends in one. Dot
  // segments are removed from the base only, not from this part, so Segment has to deal with them
  // first.
  std::string relative =
      "v1/teams/" + Segment(team_name) + "/workloads/" + Segment(connection_name) + "/issue_token";
  auto url = Resolve(server, relative);
  if (!url) return Fail(url.error());
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers.Add("Content-Type", content_type);
  req.body = std::move(body);
  return req;
}

Result<HttpRequest> NewIssueBVXTokenRequest(std::string_view server, std::string_view team_name,
                                            std::string_view connection_name,
                                            const models::IssueRequest& body) {
  return NewIssueBVXTokenRequestWithBody(server, team_name, connection_name, "application/json",
                                         models::ToJSON(body));
}

// Takes the request as a Result so that both public calls can pass a build failure straight
// through. The request is this call's own copy, which the editors change in place.
Result<HttpResponse> Client::Send(const Context& ctx, Result<HttpRequest> request,
                                  const std::vector<RequestEditorFn>& editors) const {
  if (!request) return Fail(request.error());
  for (const RequestEditorFn& e : RequestEditors) {
    if (auto st = e(ctx, *request); !st) return Fail(st.error());
  }
  // These run last, so they see what the client-wide editors did and can override it. A failure in
  // either loop returns before the transport is reached.
  for (const RequestEditorFn& e : editors) {
    if (auto st = e(ctx, *request); !st) return Fail(st.error());
  }
  if (!HTTPClient) return Failf("issue-token client: no transport");
  return HTTPClient->Do(ctx, *request);
}

Result<HttpResponse> Client::IssueBVXToken(const Context& ctx, std::string_view team_name,
                                           std::string_view connection_name,
                                           const models::IssueRequest& body,
                                           std::vector<RequestEditorFn> editors) const {
  return Send(ctx, NewIssueBVXTokenRequest(Server, team_name, connection_name, body), editors);
}

Result<HttpResponse> Client::IssueBVXTokenWithBody(const Context& ctx, std::string_view team_name,
                                                   std::string_view connection_name,
                                                   std::string_view content_type, std::string body,
                                                   std::vector<RequestEditorFn> editors) const {
  return Send(ctx,
              NewIssueBVXTokenRequestWithBody(Server, team_name, connection_name, content_type,
                                              std::move(body)),
              editors);
}

Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> options) {
  auto c = std::make_shared<Client>();
  c->Server = std::move(server);
  // Options run before the defaults below. One that changes Server still gets its slash added, and
  // a null transport from WithHTTPClient is replaced by the default one.
  for (const ClientOption& o : options) {
    if (auto st = o(*c); !st) return Fail(st.error());
  }
  if (!c->Server.ends_with('/')) c->Server += '/';
  if (!c->HTTPClient) {
    httpclient::ClientOptions opts;
    opts.redirects = httpclient::RedirectPolicy::kSameOrigin;
    auto http = httpclient::Client::New(opts);
    if (!http) return Fail(http.error());
    c->HTTPClient = DoerOf(std::move(*http));
  }
  return c;
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& c) -> Status {
    // Copied, not moved, so the same option can be applied to several clients, which then share
    // one transport.
    c.HTTPClient = doer;
    return {};
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& c) -> Status {
    // Appends, so editors run in the order their options were given.
    c.RequestEditors.push_back(fn);
    return {};
  };
}

Result<IssueBVXTokenResponse> ParseIssueBVXTokenResponse(HttpResponse response) {
  IssueBVXTokenResponse out;
  // Body, the content type and the status are read before the response is moved into HTTPResponse
  // below; reading them from it afterwards would find a moved-from object.
  out.Body = response.body;
  const bool json = IsJSON(response);
  const int status = response.status;
  out.HTTPResponse = std::move(response);
  // Not a failure: an HTML error page, for example, comes back with Body and HTTPResponse set and
  // the typed fields empty.
  if (!json) return out;
  if (status == 200) {
    auto r = models::ParseIssueResponse(out.Body);
    if (!r) return Fail(r.error());
    out.JSON200 = std::move(*r);
    return out;
  }
  // Picks the field that receives the decoded error. Other statuses, such as 500 or 201, have
  // none, and their body is returned undecoded.
  std::optional<models::ErrorResponse>* slot = status == 400   ? &out.JSON400
                                               : status == 404 ? &out.JSON404
                                               : status == 502 ? &out.JSON502
                                               : status == 503 ? &out.JSON503
                                                               : nullptr;
  if (!slot) return out;
  auto e = models::ParseErrorResponse(out.Body);
  // A documented status with a body that does not decode loses the whole answer: the caller gets
  // the decoding error without the status or the body.
  if (!e) return Fail(e.error());
  *slot = std::move(*e);
  return out;
}

Result<IssueBVXTokenResponse> ClientWithResponses::IssueBVXTokenWithResponse(
    const Context& ctx, std::string_view team_name, std::string_view connection_name,
    const models::IssueRequest& body, std::vector<RequestEditorFn> editors) const {
  auto r = client_->IssueBVXToken(ctx, team_name, connection_name, body, std::move(editors));
  // Fails only when no answer was obtained; a 404 or 503 goes on to the parser, so callers must
  // check StatusCode or the typed fields.
  if (!r) return Fail(r.error());
  return ParseIssueBVXTokenResponse(std::move(*r));
}

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(
    std::string server, std::vector<ClientOption> options) {
  auto c = NewClient(std::move(server), std::move(options));
  if (!c) return Fail(c.error());
  return std::make_shared<ClientWithResponses>(std::move(*c));
}

}  // namespace brenvix::tokenissuer::api::client
