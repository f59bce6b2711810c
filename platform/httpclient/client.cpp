// The libcurl-backed Client: pooled easy handles, each driven by a multi
// handle of its own (which keeps its connections between requests, and
// which a context's end can wake at once), over one share handle for DNS
// answers and cookies. Connections are not in the share: libcurl does not
// support sharing them between concurrent threads. Nor are TLS sessions:
// libcurl 7.88 races inside OpenSSL when threads resume sessions from a
// share, so each easy handle keeps its own (a handle serves one thread at
// a time).
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/core/blocking.h"
#include "platform/core/sigpipe.h"
#include "platform/httpclient/curl_handles.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::httpclient {

using internal::EasyPtr;
using internal::MultiPtr;
using internal::SharePtr;
using internal::SlistPtr;

const Error& ErrTimeout() {
  static const Error e("request timed out");
  return e;
}
const Error& ErrBodyTooLarge() {
  static const Error e("response body too large");
  return e;
}
const Error& ErrTooManyRedirects() {
  static const Error e("stopped after too many redirects");
  return e;
}
const Error& ErrNoAnswer() {
  static const Error e("connection closed before any answer");
  return e;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    IgnoreSIGPIPE();
  });
}

// One easy handle with the multi handle that drives it.
struct Handle {
  EasyPtr easy;
  MultiPtr multi;
};

// "Get", "Post": the method as transport errors name it.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

struct Exchange {
  const ClientOptions* options = nullptr;
  std::size_t max_body = 0;
  Headers headers;
  bool headers_final = false;
  std::string body;
  bool too_large = false;
  int sends = 0;
  bool resend_refused = false;
};

// Methods a server may be asked twice for without harm.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// Called each time libcurl is about to send the request on a connection.
// A second time means libcurl is resending it on its own, after a reused
// connection closed before any answer: the server may have acted on the
// first, so a request that is not idempotent is not sent again.
int OnSend(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (++ex->sends > 1) {
    ex->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) or proxy answer came before.
    ex->headers = Headers();
    return size * n;
  }
  if (line.empty()) return size * n;
  if ((line.front() == ' ' || line.front() == '\t') && !ex->headers.empty()) {
    return size * n;  // obsolete line folding: ignored
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->headers.Add(name, value);
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (ex->body.size() + len > ex->max_body) {
    ex->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  ex->body.append(data, len);
  return len;
}

}  // namespace

bool SameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && EqualFold(a.host, b.host) && a.port == b.port;
}

struct Client::Impl {
  ClientOptions options;
  SharePtr share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::string no_proxy;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Handle>> pool;

  Clock& clock() const { return options.clock ? *options.clock : SystemClock(); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        auto h = std::move(pool.back());
        pool.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy.reset(curl_easy_init());
    h->multi.reset(curl_multi_init());
    if (!h->easy || !h->multi) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<Handle> h) {
    std::lock_guard lock(pool_mu);
    if (pool.size() < std::max<std::size_t>(options.max_idle_connections, 1)) {
      pool.push_back(std::move(h));
    }
  }

  struct Hop {
    Response response;
    std::string redirect_url;
  };

  Result<Hop> Perform(const Context& ctx, const Request& req, std::optional<TimePoint> limit,
                      bool limit_is_ctx) const;
  Result<Hop> PerformOn(Handle& h, const Context& ctx, const Request& req,
                        std::optional<TimePoint> limit, bool limit_is_ctx) const;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  if (!impl_) return;
  // Easy handles first: the share handle refuses to go while one uses it.
  impl_->pool.clear();
  impl_->share.reset();
}

const ClientOptions& Client::options() const { return impl_->options; }

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->share.reset(curl_share_init());
  if (!impl->share) return Failf("cannot create HTTP client: out of memory");
  CURLSH* sh = impl->share.get();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (impl->options.cookies) curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);

  // Loopback never goes through an environment proxy.
  const char* env_no_proxy = std::getenv("NO_PROXY");
  if (env_no_proxy == nullptr || *env_no_proxy == '\0') env_no_proxy = std::getenv("no_proxy");
  if (env_no_proxy != nullptr && *env_no_proxy != '\0') {
    impl->no_proxy = std::string(env_no_proxy) + ",";
  }
  impl->no_proxy += "localhost,127.0.0.1,::1";

  if (!impl->options.ca_file.empty() && !impl->options.ca_pem.empty()) {
    return Failf("cannot create HTTP client: ca_file and ca_pem are exclusive");
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Result<Client::Impl::Hop> Client::Impl::Perform(const Context& ctx, const Request& req,
                                                std::optional<TimePoint> limit,
                                                bool limit_is_ctx) const {
  auto* self = const_cast<Impl*>(this);  // the pool is internal state
  std::unique_ptr<Handle> h = self->Acquire();
  if (!h) return Failf("{} {:?}: out of memory", MethodWord(req.method), RedactUrl(req.url));
  auto result = PerformOn(*h, ctx, req, limit, limit_is_ctx);
  // libcurl frees its list of cookie files neither on reset nor on cleanup;
  // clearing it does (the cookies stay in the share handle).
  if (options.cookies) curl_easy_setopt(h->easy.get(), CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(h->easy.get());
  self->Release(std::move(h));
  return result;
}

Result<Client::Impl::Hop> Client::Impl::PerformOn(Handle& h, const Context& ctx, const Request& req,
                                                  std::optional<TimePoint> limit,
                                                  bool limit_is_ctx) const {
  const std::string what = fmt::format("{} {:?}", MethodWord(req.method), RedactUrl(req.url));
  auto timed_out = [&]() -> Error {
    if (limit_is_ctx) {
      if (auto err = ctx.Err()) return Error::Wrap(what, *err);
      return Error::Wrap(what, ErrContextDeadlineExceeded());
    }
    return Error::Wrap(what, ErrTimeout());
  };

  long timeout_ms = 0;
  if (limit) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - clock().Now());
    if (remaining.count() <= 0) return Fail(timed_out());
    timeout_ms = static_cast<long>(remaining.count());
  }

  CURL* e = h.easy.get();
  Exchange ex;
  ex.options = &options;
  ex.max_body = req.max_body_bytes > 0 ? std::min(req.max_body_bytes, options.max_body_bytes)
                                       : options.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_SHARE, share.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout).count()));
  if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (options.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");

  if (options.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (!options.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  if (!options.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, options.proxy.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  }

  // Method and body. A body goes out with its exact size, never read from
  // standard input.
  const bool wants_body =
      req.body.has_value() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  static const std::string kEmpty;
  const std::string& body = req.body ? *req.body : kEmpty;
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (wants_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Measured with libcurl 7.88: watching for the resend stops it and keeps
  // connection reuse; a fresh connection for every such request would too,
  // at a handshake each.
  if (!options.resend_unanswered && !IsIdempotent(req.method)) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnSend);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  }

  // Headers exactly as given: libcurl's own Accept, Content-Type and Expect
  // are suppressed unless the caller set them.
  SlistPtr list;
  bool ok = true;
  for (const Header& hd : req.headers.lines()) {
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    ok = ok && internal::SlistAppend(list, line.c_str());
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!req.headers.Has(name))
      ok = ok && internal::SlistAppend(list, (std::string(name) + ":").c_str());
  }
  if (!ok) return Failf("{}: out of memory", what);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  // Drive the transfer; the context's end wakes the poll at once.
  CURLM* m = h.multi.get();
  std::atomic<bool> cancelled{false};
  if (curl_multi_add_handle(m, e) != CURLM_OK) return Failf("{}: cannot start transfer", what);
  CURLcode result = CURLE_OK;
  {
    Context::Subscription sub = ctx.OnDone([&] {
      cancelled.store(true);
      curl_multi_wakeup(m);
    });
    int running = 1;
    while (!cancelled.load()) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return Failf("{}: {}", what, curl_multi_strerror(mc));
      }
      if (running == 0) break;
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return Failf("{}: {}", what, curl_multi_strerror(mc));
      }
    }
    if (!cancelled.load()) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(m, e);
  if (cancelled.load()) {
    return Fail(Error::Wrap(what, ctx.Err().value_or(ErrContextCanceled())));
  }

  if (result != CURLE_OK) {
    if (ex.too_large) {
      return Fail(Error::Wrap(what, ErrBodyTooLarge()));
    }
    if (ex.resend_refused) {
      return Fail(Error::Wrap(what, ErrNoAnswer()));
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // A connect time-out is the connection's failure, not the limit's.
      if (errbuf[0] != '\0' && std::string_view(errbuf).find("onnect") != std::string_view::npos &&
          std::string_view(errbuf).find("after") != std::string_view::npos && limit &&
          clock().Now() < *limit) {
        return Failf("{}: {}", what, errbuf);
      }
      return Fail(timed_out());
    }
    return Failf("{}: {}", what, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result));
  }

  Hop hop;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  hop.response.status = static_cast<int>(status);
  hop.response.headers = std::move(ex.headers);
  hop.response.body = std::move(ex.body);
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  hop.response.url = effective ? effective : req.url;
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  hop.response.http_version = version == CURL_HTTP_VERSION_2_0   ? "2"
                              : version == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                                 : "1.1";
  char* redirect = nullptr;
  curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect) hop.redirect_url = redirect;
  return hop;
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  if (auto st = CheckBlocking("httpclient::Client::Do"); !st) return Fail(st.error());
  if (auto err = ctx.Err()) {
    return Fail(Error::Wrap(
        fmt::format("{} {:?}", MethodWord(request.method), RedactUrl(request.url)), *err));
  }
  for (const Header& h : request.headers.lines()) {
    if (auto st = ValidateHeader(h.name, h.value); !st) return Fail(st.error());
  }
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(),
                                             [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return Failf("invalid method {:?}", request.method);
  }
  auto origin = ParseUrl(request.url);
  if (!origin) return Fail(origin.error());
  if (origin->scheme != "http" && origin->scheme != "https") {
    return Failf("unsupported protocol scheme {:?}", origin->scheme);
  }

  // One limit for the whole exchange, redirects included.
  std::optional<TimePoint> limit;
  bool limit_is_ctx = false;
  Duration timeout = request.timeout.count() > 0 ? request.timeout : impl_->options.timeout;
  if (timeout.count() > 0) limit = impl_->clock().Now() + timeout;
  if (auto dl = ctx.Deadline(); dl && (!limit || *dl <= *limit)) {
    limit = dl;
    limit_is_ctx = true;
  }

  Request current = request;
  bool credentials_dropped = false;
  for (int redirects = 0;; ++redirects) {
    auto hop = impl_->Perform(ctx, current, limit, limit_is_ctx);
    if (!hop) return Fail(hop.error());
    const int status = hop->response.status;
    const bool is_redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (impl_->options.redirects == RedirectPolicy::kNone || !is_redirect ||
        hop->redirect_url.empty()) {
      return std::move(hop->response);
    }
    if (redirects >= impl_->options.max_redirects) {
      return Fail(Error::Wrap(
          fmt::format("{} {:?}", MethodWord(current.method), RedactUrl(hop->redirect_url)),
          ErrTooManyRedirects()));
    }
    auto next = ParseUrl(hop->redirect_url);
    if (!next) return Fail(next.error());
    if (next->scheme != "http" && next->scheme != "https") {
      return Failf("redirect to unsupported protocol scheme {:?}", next->scheme);
    }
    const bool same_origin = SameOrigin(*origin, *next);
    if (impl_->options.redirects == RedirectPolicy::kSameOrigin && !same_origin) {
      return std::move(hop->response);
    }
    // The request becomes the next hop's: a refused hop returns at once.
    // Credentials stay with the origin they were meant for, also when a
    // later hop comes back to it.
    if (!credentials_dropped && !same_origin) {
      for (const std::string& name : impl_->options.credential_headers) {
        current.headers.Del(name);
      }
      credentials_dropped = true;
    }
    if ((status == 301 || status == 302 || status == 303) && current.method != "GET" &&
        current.method != "HEAD") {
      current.method = "GET";
      current.body.reset();
      current.headers.Del("Content-Type");
      current.headers.Del("Content-Length");
    }
    current.url = std::move(hop->redirect_url);
    if (impl_->options.check_redirect) {
      if (Status st = impl_->options.check_redirect(current, *origin, *next); !st) {
        hop->response.redirect_refused = std::move(st.error());
        return std::move(hop->response);
      }
    }
  }
}

}  // namespace brenvix::httpclient
