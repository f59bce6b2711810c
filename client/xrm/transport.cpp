/*
 * Builds a configured HTTP client and runs calls through it, sending a request again in two cases:
 * a 401 to a cached service token, once per call, and a 429, up to the configured retry count.
 * Construction turns the configuration into client options and picks the round tripper. A call
 * then loops: the before-step edits a fresh copy of the request, missing headers are filled in and
 * checked, the round tripper sends it, and a 429 leads to a computed wait and a cancellable sleep.
 * Log lines share one process-wide sink behind a mutex and fall back to standard error.
 */
#include "client/xrm/transport.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "client/xrm/api_client.h"
#include "client/xrm/utils/print_curl.h"
#include "platform/core/duration.h"
#include "platform/core/text.h"

namespace xrm {

using brenvix::Duration;
using brenvix::Fail;
using brenvix::Failf;
using brenvix::Result;
using brenvix::Status;
namespace http = brenvix::httpclient;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFeaturesHeader = "X-Brenvo-BVX-Client-Features";
constexpr Duration kShortestWait = 100ms;

class CurlRoundTripper : public RoundTripper {
 public:
  explicit CurlRoundTripper(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}
  Result<http::Response> RoundTrip(const brenvix::Context& ctx,
                                   const http::Request& request) override {
    return client_->Do(ctx, request);
  }

 private:
  std::shared_ptr<http::Client> client_;
};

// A short or failed write is ignored, so a lost log line cannot fail a request.
void WriteStderr(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// Function-local statics are built on first use, so logging from another unit's static initialiser
// finds the mutex and the sink ready.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}
LogSink& LogSinkRef() {
  static LogSink sink;
  return sink;
}

// Compares the media type without its parameters and in lower case: "Application/JSON ;
// charset=utf-8" is cut at the semicolon, lowered and stripped of the trailing blank to
// "application/json". Without a semicolon, find gives npos and substr keeps the whole text.
bool IsJsonOrXml(std::string_view content_type) {
  std::string media(content_type.substr(0, content_type.find(';')));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  return media == "application/json" || media.ends_with("+json") || media == "application/xml" ||
         media == "text/xml" || media.ends_with("+xml");
}

std::string MaskedHeaderLines(const http::Headers& headers, std::string_view prefix) {
  std::string out;
  for (const http::Header& h : headers.lines()) {
    out += fmt::format("{}{}: {}\n", prefix, h.name,
                       utils::IsCredentialHeader(h.name) ? std::string(utils::kRedacted) : h.value);
  }
  return out;
}

// The product's retry instant: a signed 64-bit decimal, an optional sign
// and digits only.
Result<std::int64_t> ParseRetryAt(std::string_view s) {
  auto syntax = [&] {
    return Failf("X-RateLimit-Retry-At {} is not a decimal integer",
                 brenvix::text::QuotePrintableOnly(s));
  };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    neg = d.front() == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return syntax();
  // 128 bits leave room to multiply before the value is checked against the 64-bit range.
  unsigned __int128 v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return syntax();
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Saturating at 2^64 keeps v * 10 + 9 well inside 128 bits however many digits follow. The
    // saturated value still exceeds both limits below, so a long number is reported as out of
    // range and not wrapped into it.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
  }
  // The magnitude may reach 2^63 for a negative number but only 2^63 - 1 for a positive one.
  unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (neg ? 0 : 1);
  if (v > limit) {
    return Failf("X-RateLimit-Retry-At {} is out of the range of a 64-bit integer",
                 brenvix::text::QuotePrintableOnly(s));
  }
  // Subtracting 1 before the cast and again after the negation reaches the minimum without
  // overflow: for v = 2^63 it gives -(2^63 - 1) - 1. For "-0", v - 1 wraps to all ones, casts to
  // -1, and -(-1) - 1 is 0.
  return neg ? -static_cast<std::int64_t>(v - 1) - 1 : static_cast<std::int64_t>(v);
}

// The standard Retry-After: a count of seconds or an HTTP date. A value
// that reads as neither is no instruction (nullopt).
std::optional<Duration> RetryAfter(const http::Headers& headers, brenvix::TimePoint now) {
  std::optional<std::string> value = headers.Get("Retry-After");
  if (!value) return std::nullopt;
  std::string_view v = brenvix::text::TrimBlanks(*value);
  if (v.empty()) return std::nullopt;
  // A sign is not a digit, so "-5" is not read as seconds and goes on to the date parser.
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than a day is as good as forever: the longest wait bounds it.
    constexpr std::int64_t kCap = 86'400;
    std::int64_t secs = 0;
    for (char c : v) {
      // Capping after each digit keeps the product small for a value of any length: "120" gives
      // 120, while "100000" reaches 100000 at its last digit and becomes 86400.
      secs = std::min<std::int64_t>(secs * 10 + (c - '0'), kCap);
    }
    return std::chrono::seconds(secs);
  }
  // A date already past gives a negative duration, which RetryWait handles.
  if (auto at = http::ParseHttpDate(v)) return *at - now;
  return std::nullopt;
}

// `text` with `url` in it written without its query, which may carry what
// a log line must not.
std::string WithoutQuery(std::string text, const std::string& url) {
  const std::size_t cut = url.find_first_of("?#");
  if (cut == std::string::npos) return text;
  const std::string full = http::RedactUrl(url);
  const std::string bare = http::RedactUrl(url.substr(0, cut));
  // The quoted form is searched for as well because escaping can make it differ from the plain
  // URL, and a search for the plain one would then miss it.
  for (const auto& [from, to] :
       {std::pair{fmt::format("{:?}", full), fmt::format("{:?}", bare)}, std::pair{full, bare}}) {
    // Continuing behind the replacement ends the loop even when both forms are equal.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// A redirect is followed only to a host the trusted-domain rule admits, and
// never with a request body to another origin: the body may hold a secret.
Status CheckRedirect(const Configuration& cfg, const http::Request& next,
                     const http::UrlParts& origin, const http::UrlParts& target) {
  const std::string where = brenvix::text::QuotePrintableOnly(http::RedactUrl(next.url));
  if (!HostIsTrusted(cfg, target.host)) {
    return Failf("redirect to {} not followed: the host {} is not within a trusted domain", where,
                 brenvix::text::QuotePrintableOnly(target.host));
  }
  // An empty body counts as none, so such a request may change origin within the trusted domains.
  if (next.body && !next.body->empty() && !http::SameOrigin(origin, target)) {
    return Failf("redirect to {} not followed: it would carry the request body to another origin",
                 where);
  }
  return {};
}

}  // namespace

// An empty sink brings back the output to standard error.
void SetLogOutput(LogSink sink) {
  std::lock_guard lock(LogMutex());
  LogSinkRef() = std::move(sink);
}

// Copies the sink under the lock and calls it after the lock is released, so a sink may itself log
// or replace the sink without deadlock. A call already under way can therefore still reach a sink
// that has just been replaced.
void LogPrintf(std::string line) {
  LogSink sink;
  {
    std::lock_guard lock(LogMutex());
    sink = LogSinkRef();
  }
  if (sink) {
    // The sink gets the line as it came; the time stamp and the added newline belong to standard
    // error only.
    sink(line);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  if (!line.ends_with('\n')) line += '\n';
  WriteStderr(fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, line));
}

http::ClientOptions ConnectionOptions(const Configuration& c) {
  http::ClientOptions o;
  // Only the clock's address is taken, so the clock must outlive the clients built from these
  // options.
  o.clock = &c.GetClock();
  if (c.TLSRootCAs) o.ca_pem = c.TLSRootCAs->pem;
  o.insecure_skip_verify = c.TLSInsecureSkipVerify;
  // A proxy text that does not parse leaves the option empty, which is how Transport::New notices
  // it and logs.
  if (!c.ProxyURL.empty() && http::ParseUrl(c.ProxyURL)) o.proxy = c.ProxyURL;
  // A POST the product may have acted on is never sent twice.
  o.resend_unanswered = false;
  return o;
}

Result<std::unique_ptr<Transport>> Transport::New(std::shared_ptr<const Configuration> cfg,
                                                  BeforeAttempt before, TokenRefused refused) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Transport> t(new Transport());
  t->cfg_ = std::move(cfg);
  t->before_ = std::move(before);
  t->refused_ = std::move(refused);
  const Configuration& c = *t->cfg_;
  t->base_url_ = c.Host;
  while (t->base_url_.ends_with("/")) t->base_url_.pop_back();

  http::ClientOptions opts = ConnectionOptions(c);
  // The text may hold a password: it is not echoed.
  if (!c.ProxyURL.empty() && opts.proxy.empty()) {
    LogPrintf("xrm: the proxy URL does not parse and is ignored\n");
  }
  opts.connect_timeout = 30s;
  opts.redirects = http::RedirectPolicy::kFollow;
  opts.max_redirects = 10;
  // Credentials never follow a redirect to another origin.
  opts.credential_headers = {"Authorization", "X-BVX-Token", "X-BVX-Workload-Role", "Cookie",
                             "Proxy-Authorization"};
  // The callback holds its own share of the configuration, so it stays valid for as long as the
  // client keeps it.
  opts.check_redirect = [cfg = t->cfg_](const http::Request& next, const http::UrlParts& origin,
                                        const http::UrlParts& target) {
    return CheckRedirect(*cfg, next, origin, target);
  };
  opts.http2 = true;
  opts.cookies = true;
  opts.max_idle_connections = 100;
  auto client = http::Client::New(opts);
  if (!client) return Fail(client.error());
  t->http_ = *client;
  // With a configured RoundTripper, Execute sends through that one, and the options above then
  // govern only http_.
  t->transport_ = c.RoundTripper ? c.RoundTripper : std::make_shared<CurlRoundTripper>(t->http_);
  return t;
}

// Takes the wait from X-RateLimit-Retry-At, else from Retry-After, else from 5 s plus a drawn
// part, then fits it to the limits. An unreadable retry instant is an error, while an unreadable
// Retry-After falls through to the default.
Result<Duration> Transport::RetryWait(const http::Response& r, int attempt) const {
  const Configuration& c = *cfg_;
  Duration wait;
  std::optional<std::string> at = r.headers.Get("X-RateLimit-Retry-At");
  if (at && !at->empty()) {
    auto secs = ParseRetryAt(*at);
    if (!secs) return Fail(secs.error());
    brenvix::TimePoint retry_at{std::chrono::seconds(*secs)};
    // The header is an instant in epoch seconds; the extra 100 ms and the drawn part spread out
    // clients given the same instant.
    wait = (retry_at - c.GetClock().Now()) + 100ms + std::chrono::milliseconds(c.Draw(2900));
  } else if (auto after = RetryAfter(r.headers, c.GetClock().Now())) {
    wait = *after;
  } else {
    wait = 5000ms + std::chrono::milliseconds(c.Draw(5000));
  }
  LogPrintf("Request was rate limited, waiting " + brenvix::FormatDuration(wait) +
            " to retry again\n");

  // A negative MaxBackoff means no upper limit; zero leaves the shortest wait of 100 ms.
  const bool bounded = c.RateLimit.MaxBackoff >= 0;
  const Duration longest = std::chrono::seconds(c.RateLimit.MaxBackoff);
  // Reached for example by "Retry-After: 0". The cap doubles per attempt, so attempt 3 has 800 ms,
  // of which 400 ms is fixed and the rest drawn. Stopping the shift at 30 keeps the nanosecond
  // count within 64 bits.
  if (wait == Duration::zero()) {
    // The client's own jittered exponential wait.
    Duration cap = kShortestWait * (1LL << std::min(attempt, 30));
    if (bounded && cap > longest) cap = longest;
    Duration half = std::max<Duration>(cap / 2, 1ns);
    Duration w = half + Duration(c.Draw(half.count()));
    return std::max(w, kShortestWait);
  }
  // A retry instant in the past says nothing trustworthy (a clock apart
  // from the product's): the longest wait, as for one too far ahead.
  if (bounded && (wait < Duration::zero() || wait > longest)) wait = longest;
  // Applied last, so the shortest wait wins over a smaller MaxBackoff and over a past instant when
  // there is no upper limit.
  if (wait < kShortestWait) wait = kShortestWait;
  return wait;
}

Status Transport::Sleep(const brenvix::Context& ctx, Duration d) const {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared ownership lets a timer or context callback that runs late still find the mutex and flag
  // after Sleep has returned.
  auto state = std::make_shared<State>();
  auto timer = cfg_->GetClock().AfterFunc(d, [state] {
    std::lock_guard lock(state->mu);
    state->fired = true;
    state->cv.notify_all();
  });
  brenvix::Context::Subscription sub = ctx.OnDone([state] {
    // Taking the lock keeps the notification from falling between the waiter's check of its
    // condition and its going to sleep.
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  // The condition also covers a context that was done before the wait began, and spurious
  // wake-ups.
  state->cv.wait(lock, [&] { return state->fired || ctx.Done(); });
  if (state->fired) return {};
  // The timer callback takes this mutex, so it must be free in case Stop waits for a running
  // callback.
  lock.unlock();
  timer->Stop();
  return Fail(ctx.Err().value_or(brenvix::ErrContextCanceled()));
}

CallResult Transport::Execute(const brenvix::Context& ctx, const PendingRequest& request) const {
  const Configuration& c = *cfg_;
  // A negative count would mean no attempt at all: send once.
  const std::int64_t retries = std::max<std::int64_t>(c.RateLimit.MaxRetries, 0);
  bool token_renewed = false;
  // Counts all sends for the log, whereas attempt counts only 429 retries. With two retries a call
  // can send four times: three for 429 and one for a renewed token.
  int sent = 0;
  for (std::int64_t attempt = 0;;) {
    // Starting from the caller's request keeps the before-step's edits, such as an old token, from
    // piling up across attempts.
    PendingRequest p = request;
    if (before_) {
      if (Status st = before_(ctx, p); !st) return CallResult{std::nullopt, st.error()};
    }
    http::Headers headers = p.headers;
    if (!headers.Has("User-Agent")) headers.Add("User-Agent", c.UserAgent);
    if (c.ClientFeatures && !headers.Has(kFeaturesHeader)) {
      for (const std::string& name : *c.ClientFeatures) headers.Add(kFeaturesHeader, name);
    }
    if (!headers.Has("Accept")) {
      if (auto ct = headers.Get("Content-Type"); ct && IsJsonOrXml(*ct)) headers.Add("Accept", *ct);
    }
    for (const http::Header& h : headers.lines()) {
      // Checked after all headers are in place, those of the before-step included, and before
      // anything is sent.
      if (Status st = http::ValidateHeader(h.name, h.value); !st) {
        return CallResult{std::nullopt, st.error()};
      }
    }

    http::Request req;
    req.method = p.method;
    std::string path = p.path.starts_with("/") ? p.path : "/" + p.path;
    req.url = base_url_ + path;
    if (!p.query.empty()) req.url += "?" + EncodeQuery(p.query);
    req.headers = std::move(headers);
    req.body = p.body;
    req.timeout = c.RequestTimeout.value;

    const auto started = std::chrono::steady_clock::now();
    if (c.EnableHTTPDebug) {
      WriteStderr(fmt::format("xrm: request {} {}\n{}{}", req.method, http::RedactUrl(req.url),
                              MaskedHeaderLines(req.headers, "xrm: > "),
                              req.body ? "xrm: > body: " + *req.body + "\n" : ""));
    }
    ++sent;
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp) {
      LogPrintf(fmt::format("xrm: attempt {} failed: {}\n", sent,
                            WithoutQuery(resp.error().Message(), req.url)));
      // A failed round trip is not retried, because the server may already have acted on the
      // request.
      return CallResult{std::nullopt, resp.error()};
    }
    if (c.EnableHTTPDebug) {
      auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
      WriteStderr(fmt::format("xrm: response {} in {}\n{}", resp->status,
                              brenvix::FormatDuration(took),
                              MaskedHeaderLines(resp->headers, "xrm: < ")));
    }
    // The product refuses the cached token (revoked, or its clock ahead):
    // an exchange makes a fresh one, once per call.
    if (resp->status == 401 && !p.service_token.empty() && refused_ && !token_renewed &&
        !ctx.Done()) {
      refused_(p.service_token);
      token_renewed = true;
      // The loop runs the before-step again, which can now supply another token; attempt stays as
      // it is, so no 429 retry is used up.
      continue;
    }
    // Any other status, and a 429 with its retries used up, is returned as an answer without an
    // error here; the caller judges it.
    if (ctx.Done() || resp->status != 429 || attempt >= retries) {
      return CallResult{std::move(*resp), std::nullopt};
    }
    auto wait = RetryWait(*resp, static_cast<int>(attempt));
    if (!wait) return CallResult{std::move(*resp), wait.error()};
    // When the context ends during the wait, the call fails without the 429 answer.
    if (Status st = Sleep(ctx, *wait); !st) return CallResult{std::nullopt, st.error()};
    ++attempt;
  }
}

}  // namespace xrm
