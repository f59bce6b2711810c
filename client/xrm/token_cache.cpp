#include "client/xrm/token_cache.h"

#include "client/xrm/case_fold.h"
#include "client/xrm/params.h"
#include "client/xrm/transport.h"
#include "platform/core/blocking.h"
#include "platform/core/json_writer.h"
#include "platform/httpclient/httpclient.h"

namespace xrm {

using brenvix::Fail;
using brenvix::Failf;
namespace http = brenvix::httpclient;

namespace {

// "application/json", "application/problem+json", "text/xml", ... with
// any parameters.
bool IsJsonOrXmlMediaType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  std::string lower(media);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json" || lower.ends_with("+json") || lower == "application/xml" ||
         lower == "text/xml" || lower.ends_with("+xml");
}

bool IsJsonMediaType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  std::string lower(media);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!lower.empty() && lower.back() == ' ') lower.pop_back();
  return lower == "application/json" || lower.ends_with("+json");
}

// True when `now` is later than `expires_at` minus `jitter`. Compared in
// seconds and nanoseconds since the Unix epoch, since the zero time (an
// answer without "expires_at") lies outside what a TimePoint can hold.
bool PastRenewalPoint(const Time& expires_at, brenvix::TimePoint now, brenvix::Duration jitter) {
  const std::int64_t ns = (now + jitter).time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  if (secs != expires_at.Unix()) return secs > expires_at.Unix();
  return nanos > expires_at.Nanosecond();
}

}  // namespace

AuthTokenCache::AuthTokenCache(std::shared_ptr<const Configuration> cfg)
    : config_(std::move(cfg)) {}

brenvix::Status AuthTokenCache::AwaitRenewal(const brenvix::Context& ctx) {
  if (auto st = brenvix::CheckBlocking("xrm::AuthTokenCache::GetToken"); !st) return st;
  // Subscribed and dropped without mu_ held: the callback takes it, may run
  // at once, and the subscription's end waits for a callback that runs.
  brenvix::Context::Subscription wake = ctx.OnDone([this] {
    std::lock_guard woken(mu_);
    renewed_.notify_all();
  });
  std::unique_lock lock(mu_);
  renewed_.wait(lock, [&] { return !renewing_ || ctx.Done(); });
  if (!renewing_) return {};
  return Fail(ctx.Err().value_or(brenvix::ErrContextCanceled()));
}

brenvix::Result<std::string> AuthTokenCache::GetToken(const brenvix::Context& ctx) {
  std::unique_lock lock(mu_);
  while (renewing_) {
    lock.unlock();
    if (auto st = AwaitRenewal(ctx); !st) return Fail(st.error());
    lock.lock();
  }
  const brenvix::Duration jitter(
      config_->Draw(std::chrono::nanoseconds(std::chrono::seconds(120)).count()));
  const brenvix::TimePoint now = config_->GetClock().Now();
  if (service_token_ && !PastRenewalPoint(service_token_->ExpiresAt, now, jitter)) {
    return service_token_->BearerToken;
  }
  // The exchange runs without the lock, so that callers behind it can give
  // up; they find renewing_ set and wait for its outcome.
  renewing_ = true;
  lock.unlock();
  // Ends the renewal on every way out, with mu_ held.
  struct EndRenewal {
    std::unique_lock<std::mutex>& lock;
    AuthTokenCache& cache;
    ~EndRenewal() {
      if (!lock.owns_lock()) lock.lock();
      cache.renewing_ = false;
      cache.renewed_.notify_all();
    }
  } end{lock, *this};
  auto fresh = CreateServiceToken(*config_, ctx);
  lock.lock();
  if (!fresh) return Fail(fresh.error());
  service_token_ = std::move(*fresh);
  return service_token_->BearerToken;
}

void AuthTokenCache::SetToken(std::string bearer_token, brenvix::TimePoint expires_at,
                              std::string team_name) {
  std::lock_guard lock(mu_);
  service_token_ = AuthTokenResponse{std::move(bearer_token), Time::FromTimePoint(expires_at),
                                     std::move(team_name)};
}

void AuthTokenCache::Drop(std::string_view bearer_token) {
  std::lock_guard lock(mu_);
  if (service_token_ && service_token_->BearerToken == bearer_token) service_token_.reset();
}

brenvix::Result<AuthTokenResponse> CreateServiceToken(const Configuration& cfg,
                                                      const brenvix::Context& ctx) {
  if (auto refused = RefusePathValue("teamName", cfg.TeamName)) return Fail(*refused);
  const std::string url =
      cfg.Host + "/v1/teams/" + http::PathEscape(cfg.TeamName) + "/service_token";
  // A client of its own: the key secret travels in the body, so redirects
  // are followed only within the origin. It trusts what the client trusts
  // and goes the client's way: a client made for a private CA or behind a
  // proxy could never authorize otherwise.
  http::ClientOptions opts = ConnectionOptions(cfg);
  opts.timeout = cfg.RequestTimeout.value;
  opts.redirects = http::RedirectPolicy::kSameOrigin;
  auto client = http::Client::New(opts);
  if (!client) return Fail(client.error());

  brenvix::json::Writer body;
  body.BeginObject()
      .Key("key_id")
      .String(cfg.APIKey)
      .Key("key_secret")
      .String(cfg.APISecret)
      .EndObject();
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Add("Accept", "application/json");
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("User-Agent", cfg.UserAgent);
  req.body = std::move(body).str();
  auto resp = (*client)->Do(ctx, req);
  if (!resp) return Fail(resp.error());

  if (resp->status == 401) {
    return Failf(
        "received a 401 from URL {} when requesting service token.  check credentials and try "
        "again",
        brenvix::httpclient::RedactUrl(url));
  }
  if (resp->status == 200) {
    AuthTokenResponse record;
    std::string content_type = resp->headers.Get("Content-Type").value_or("");
    if (IsJsonOrXmlMediaType(content_type)) {
      if (!IsJsonMediaType(content_type)) {
        return Failf("cannot decode a service-token answer of type {}", content_type);
      }
      auto parsed = brenvix::json::ParseDocument(resp->body);
      if (!parsed) return Fail(parsed.error());
      if (auto st = ReadJson(*parsed, record); !st) return Fail(st.error());
    }
    if (!internal::EqualFold(record.TeamName, cfg.TeamName)) {
      return Failf(
          "service token team name does not match supplied team name, expected: {}, got: {}",
          cfg.TeamName, record.TeamName);
    }
    return record;
  }
  return Failf("call to {} resulted in status of {}, expected a {}.\nResponse Body: {}",
               brenvix::httpclient::RedactUrl(url), resp->status, 200, resp->body);
}

}  // namespace xrm
