// The service token of mode "APIKey": exchanged for the key id and secret,
// kept, and renewed shortly before it expires. One caller at a time renews
// while the others wait for its token, so concurrent first callers cause
// one exchange; a waiting caller gives up when its context ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/xrm/configuration.h"
#include "client/xrm/models/service_token_and_cloud_instances.h"
#include "platform/core/context.h"

namespace xrm {

class AuthTokenCache {
 public:
  explicit AuthTokenCache(std::shared_ptr<const Configuration> cfg);

  // The bearer token to send. Renews when there is none, or when now is
  // later than its expiry minus a jitter of [0, 120 s) drawn per call. A
  // failed renewal leaves the old token in place but does not hand it out.
  // While another caller renews, waits for its outcome, or until `ctx` ends
  // (then fails with the context's error; the renewal goes on).
  brenvix::Result<std::string> GetToken(const brenvix::Context& ctx);
  void SetToken(std::string bearer_token, brenvix::TimePoint expires_at, std::string team_name);
  // Forgets the current token when it is `bearer_token`, one the product
  // refused, so that the next GetToken exchanges afresh. A token already
  // replaced stays replaced.
  void Drop(std::string_view bearer_token);

 private:
  // Waits, mu_ not held, until no caller renews or `ctx` ends.
  brenvix::Status AwaitRenewal(const brenvix::Context& ctx);

  std::mutex mu_;
  std::condition_variable renewed_;
  bool renewing_ = false;  // a caller is exchanging, without mu_ held
  std::optional<AuthTokenResponse> service_token_;
  std::shared_ptr<const Configuration> config_;
};

// One exchange: POST <Host>/v1/teams/<team>/service_token with
// {"key_id","key_secret"}, on a client of its own with the settings' TLS
// roots, certificate check and proxy, no retries, redirects only within
// the origin, limited to the settings' RequestTimeout.
brenvix::Result<AuthTokenResponse> CreateServiceToken(const Configuration& cfg,
                                                      const brenvix::Context& ctx);

}  // namespace xrm
