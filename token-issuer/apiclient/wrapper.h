// The issuer's client for the two product calls that feed its caches:
// registering as the issuer of a connection (answered with the connection's
// configuration) and fetching one API key's validation record. Both follow
// the product's ETag and Cache-Control answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/jose/jwk.h"
#include "platform/jose/secure_bytes.h"
#include "token-issuer/cache/api_key_hash_cache.h"
#include "token-issuer/cache/wc_cache.h"
#include "token-issuer/models/sdk_records.h"

namespace brenvix::signer {
class Signer;
}

namespace brenvix::apiclient {

// The HTTP answer an SDK call saw, when it saw one.
struct HTTPAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of `name`, compared without regard to case; "" if none.
  std::string Header(std::string_view name) const;
};

// What an SDK operation hands back: the decoded record (if any), the HTTP
// answer (if any) and the error (if any).
template <typename T>
struct SDKOutcome {
  std::shared_ptr<const T> record;
  std::optional<HTTPAnswer> http;
  std::optional<Error> err;
};

// The two product operations, as the SDK executes them.
class IssuerAPI {
 public:
  virtual ~IssuerAPI() = default;
  virtual SDKOutcome<xrm::WorkloadConnectionBecomeIssuerResponse> WorkloadConnectionBecomeIssuer(
      const Context& ctx, const std::string& team_name, const std::string& connection_name,
      const xrm::WorkloadConnectionBecomeIssuerRequest& body, const std::string& if_none_match) = 0;
  virtual SDKOutcome<xrm::WorkloadConnectionAPIKeyValidationMetadata>
  GetWorkloadConnectionAPIKeyValidationMetadata(const Context& ctx, const std::string& team_name,
                                                const std::string& workload_connection_id,
                                                const std::string& credential_id,
                                                const std::string& if_none_match) = 0;
};

// The issuer's keys as the wrapper sees them.
class KeyHolder {
 public:
  virtual ~KeyHolder() = default;
  virtual Result<jose::SecureBytes> DecryptJWE(std::string_view message) const = 0;
  virtual const jose::Jwk& EncryptionPublicKey() const = 0;
  virtual const jose::Jwk& PublicKey() const = 0;
};

std::shared_ptr<const KeyHolder> NewSignerKeyHolder(std::shared_ptr<const signer::Signer> s);

// A JWK as the product's REST API carries it (unknown members dropped).
Result<xrm::RawJSONWebKey> ConvertJWKToXRMKey(const jose::Jwk& jwk);

// max-age seconds; -1 s without max-age or without the header; 0 when the
// header does not parse (logged) or there is no answer.
Duration GetCacheTTL(const HTTPAnswer* answer);

class Wrapper {
 public:
  static Result<std::shared_ptr<Wrapper>> NewAPIClientWrapper(
      std::shared_ptr<IssuerAPI> client, std::shared_ptr<const KeyHolder> key_holder);

  cache::WCUpdateResult BecomeIssuer(const Context& ctx, const std::string& team_name,
                                     const std::string& workload_connection_name,
                                     const std::string& etag) const;

  cache::APIKeyHashUpdateResult GetAPIKeyHashes(const Context& ctx, const std::string& team_name,
                                                const std::string& workload_connection_id,
                                                const std::string& credential_id,
                                                const std::string& etag) const;

 private:
  Wrapper(std::shared_ptr<IssuerAPI> c, std::shared_ptr<const KeyHolder> k)
      : client_(std::move(c)), key_holder_(std::move(k)) {}

  struct APIKeyConfig {
    std::shared_ptr<const jose::JwkSet> keys;
    tokenissuer::models::SecretBytes secret;
  };
  Result<APIKeyConfig> ParseAPIKeyConfig(
      const std::optional<xrm::WorkloadConnectionAPIKeyConfig>& config) const;

  std::shared_ptr<IssuerAPI> client_;
  std::shared_ptr<const KeyHolder> key_holder_;
};

}  // namespace brenvix::apiclient
