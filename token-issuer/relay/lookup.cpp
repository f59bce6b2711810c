#include "token-issuer/relay/lookup.h"

#include <algorithm>
#include <chrono>

#include "client/xrm/configuration.h"
#include "platform/httpclient/httpclient.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::relay {

using namespace std::chrono_literals;

std::string JoinKey(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += '|';
    first = false;
    // Names come from callers: a bar inside one must not move the boundary
    // between fields, or two lookups would share one key (and one answer).
    for (char c : f) {
      if (c == '|' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

bool IsSendableAccessToken(std::string_view token) {
  if (token.size() > kMaxAccessTokenBytes) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

bool ProductFailed(const Error& failure) {
  const auto code = conjurshared::FindConjurCode(failure);
  // A call that got no answer carries no code, or 6008 for a secret's resolve.
  return !code || *code == conjurshared::kFailedToResolveResource ||
         *code == conjurshared::kBrenvixInternalError || *code == conjurshared::kRateLimitExceeded;
}

cache::CacheConfig newLookupCacheConfig() {
  return cache::NewWCCacheConfig().WithCacheExpiration(55s).WithMaxItems(10000);
}

Result<std::shared_ptr<xrm::APIClient>> NewXRMClient(const std::string& host,
                                                     const std::string& access_token) {
  auto host_name = xrm::HostNameOf(host);
  if (!host_name) {
    return Fail(
        Error::Wrapf(host_name.error(), "failed to parse host {}", httpclient::RedactUrl(host)));
  }
  std::vector<xrm::ConfigOption> options{xrm::WithHost(host),
                                         xrm::WithTrustedDomainOverride(*host_name)};
  if (access_token.empty()) return Fail(conjurshared::kAccessTokenRequired);
  if (!IsSendableAccessToken(access_token)) {
    return Fail(Error::Wrap("malformed access token", conjurshared::kBrenvixUnauthorized));
  }
  options.push_back(xrm::WithBVXToken(access_token));
  return xrm::NewAPIClient(std::move(options));
}

}  // namespace brenvix::relay
