// A small HTTP client over libcurl: one request in, one fully read response
// out. Connections, DNS answers and TLS sessions are reused across requests
// of one Client. Redirects are followed by this wrapper itself, so that
// credential headers never travel to another origin. When a reused
// connection closes before any answer, libcurl sends the request again on
// a fresh one; `resend_unanswered` decides whether it may for a method that
// is not idempotent (POST, PATCH, ...).
//
// Thread safety: a Client may be used from any number of threads at once.
// The first Client made sets SIGPIPE to be ignored (unless the process has
// its own handler), since TLS writes to a closed peer would raise it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace brenvix::httpclient {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// Ordered header lines; a name may repeat (one line per value). Names
// compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> init) : lines_(init) {}

  // Replaces every line of `name` by one line.
  void Set(std::string_view name, std::string_view value);
  // Adds one more line.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of `name`, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Header>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }
  std::size_t size() const { return lines_.size(); }

 private:
  std::vector<Header> lines_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Fails for an empty name, a name with characters outside the HTTP token
// set, or a value holding CR, LF or NUL (which would split the request).
Status ValidateHeader(std::string_view name, std::string_view value);

struct Request {
  std::string method = "GET";
  // Absolute http or https URL. Its path is sent as written ("." and ".."
  // segments are not squashed).
  std::string url;
  // Sent exactly as given: no Accept, Content-Type or Expect is added. A
  // line with an empty value is sent empty.
  Headers headers;
  // nullopt: no body (POST, PUT and PATCH then send Content-Length: 0).
  std::optional<std::string> body;
  // Time limit of this exchange, redirects included; zero means the
  // client's `timeout`. The context's deadline shortens it further.
  Duration timeout{0};
  // A body beyond this size fails the request; zero means the client's
  // `max_body_bytes`, and a larger value is held to it.
  std::size_t max_body_bytes = 0;
};

struct Response {
  int status = 0;
  // Lines of the final answer only (not of redirects or 1xx answers).
  Headers headers;
  std::string body;
  // The URL that produced this answer, after redirects.
  std::string url;
  // "1.1" or "2".
  std::string http_version;
  // Set when this is a redirect answer that `check_redirect` refused to
  // follow: why, naming the redirect.
  std::optional<Error> redirect_refused;
};

// Parsed pieces of an absolute URL, for origin checks and URL joining.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written, without the brackets of an IPv6 address
  std::string port;    // explicit port or the scheme's default
  std::string path;    // may be empty
  std::string query;   // without "?"
};

enum class RedirectPolicy : std::uint8_t {
  kNone,    // a 3xx answer is returned as it is
  kFollow,  // follow up to `max_redirects`; see `credential_headers`
  // Follow only while scheme, host and port stay those of the request; a
  // redirect elsewhere is returned as it is. For requests whose body holds
  // a secret.
  kSameOrigin,
};

struct ClientOptions {
  // Default time limit of one exchange; zero means none.
  Duration timeout{0};
  Duration connect_timeout = std::chrono::seconds(30);

  RedirectPolicy redirects = RedirectPolicy::kFollow;
  int max_redirects = 10;
  // Removed from a redirected request whose scheme, host or port differs
  // from the original request's. Compared without regard to case.
  std::vector<std::string> credential_headers = {"Authorization", "Cookie", "Proxy-Authorization"};
  // Asked before each redirect is followed, with the request as it would
  // go out next (method and body as the redirect leaves them), the
  // original request's URL and the target's. A failure stops there: the
  // redirect answer is returned as it is, the failure in its
  // `redirect_refused`.
  std::function<Status(const Request& next, const UrlParts& origin, const UrlParts& target)>
      check_redirect;

  // Proxy URL for every request. Empty: the standard proxy environment
  // variables apply (loopback hosts never go through them).
  std::string proxy;

  // Trusted roots. With neither set, the system's roots are used; either
  // one replaces them entirely.
  std::string ca_file;  // PEM file path
  std::string ca_pem;   // PEM text
  bool insecure_skip_verify = false;

  // Offer HTTP/2 over TLS (ALPN); HTTP/1.1 otherwise.
  bool http2 = true;

  // A request that went out on a reused connection which closed before any
  // answer is sent again on a fresh one (libcurl's own way). Off, one whose
  // method is not idempotent (neither GET, HEAD, PUT, DELETE, OPTIONS nor
  // TRACE) fails with ErrNoAnswer instead: the server may have acted on it,
  // and it must not see it twice.
  bool resend_unanswered = true;

  // Keep cookies that answers set and send them back on later requests.
  bool cookies = false;

  // A body beyond this size fails the request.
  std::size_t max_body_bytes = 64u << 20;

  // Idle transfer handles kept per client; each keeps its own open
  // connections for the next request that takes it.
  std::size_t max_idle_connections = 100;

  // The clock against which a context's deadline is measured.
  Clock* clock = nullptr;  // nullptr: SystemClock()
};

// Errors that callers may want to tell apart (compare with Error::Is).
const Error& ErrTimeout();           // "request timed out" (client or request limit)
const Error& ErrBodyTooLarge();      // "response body too large"
const Error& ErrTooManyRedirects();  // "stopped after too many redirects"
// "connection closed before any answer": a request that is not idempotent
// went out on a reused connection that closed without an answer; whether
// the server acted on it is unknown, and it was not sent again (see
// ClientOptions::resend_unanswered).
const Error& ErrNoAnswer();

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the whole answer. A context that ends first
  // fails the call with the context's error (ErrContextCanceled or
  // ErrContextDeadlineExceeded); the client's own limit with ErrTimeout.
  // Inside a NoBlockingScope it fails at once with ErrWouldBlock
  // (blocking.h), sending nothing. Any HTTP status is a success here.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<UrlParts> ParseUrl(std::string_view url);
// Same scheme and port, and the host alike but for case.
bool SameOrigin(const UrlParts& a, const UrlParts& b);

// An HTTP date: the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT") and
// the two obsolete forms (RFC 850 and asctime).
std::optional<TimePoint> ParseHttpDate(std::string_view text);

// A URL fit for a log line or an error text: its userinfo, user name and
// password alike, replaced by "xxxxx" ("https://user:pass@host/jwks" reads
// "https://xxxxx@host/jwks"), and so the userinfo of any URL written
// inside it (a query's "next=http://user:pass@..."). Nothing else changes.
// Text that does not read as a URL with a plain host[:port] is masked up to
// its last "@", which is where a userinfo would end. Every URL that is
// logged, or put into an error that may be, goes through this.
std::string RedactUrl(std::string_view url);
// What follows a URL's host (":port", say) as a parse error may name it:
// ":xxxxx" wherever RedactUrl masks the URL, for the text may then be a
// share of a userinfo the URL's form hid ("http://u:pa/ss@h").
std::string RedactPort(std::string_view url, std::string_view port);

// Percent-encoding for a query component (space as "+", as HTML forms do)
// and for one path segment (space as "%20"; letters, digits and -._~$&+:=@
// stay, every other byte, "/", ";" and "," among them, becomes %XX).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
void AppendPathEscaped(std::string& out, std::string_view s);

}  // namespace brenvix::httpclient
