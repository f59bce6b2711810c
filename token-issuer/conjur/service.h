// The Conjur-compatible service: relays Conjur logins as issue-token
// requests and reads Conjur variables as the product's secrets, Active
// Directory passwords and SaaS account passwords. It is the one
// implementation of the Conjur routes' strict interface.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"
#include "platform/logging/logger.h"
#include "token-issuer/api/conjur_server/server.h"
#include "token-issuer/conjur/fetchers.h"
#include "token-issuer/conjur/mapper_view.h"

namespace brenvix::conjur {

namespace cs = tokenissuer::api::conjur_server;

class Service;
using ServiceOption = std::function<void(Service&)>;

// Fixed answers of the mapping file are returned after this wait.
inline constexpr Duration kHardcodedResponseDelay = std::chrono::milliseconds(500);

class Service final : public cs::StrictServerInterface {
 public:
  Result<cs::AuthenticateResponsePtr> Authenticate(
      const Context& ctx, const cs::AuthenticateRequestObject& request) override;
  Result<cs::AuthenticateJWTResponsePtr> AuthenticateJWT(
      const Context& ctx, const cs::AuthenticateJWTRequestObject& request) override;
  Result<cs::GetSecretResponsePtr> GetSecret(const Context& ctx,
                                             const cs::GetSecretRequestObject& request) override;
  Result<cs::GetSecretsResponsePtr> GetSecrets(const Context& ctx,
                                               const cs::GetSecretsRequestObject& request) override;

  // The batch read: every resolved id fetched one after another; the first
  // failure ends it and nothing fetched before is returned.
  Result<std::map<std::string, std::string>> performGetSecrets(const Context& ctx,
                                                               const std::vector<std::string>& ids);
  // One resolved target's value: a fixed answer (when allowed) or the
  // fetcher of its type, as the caller.
  Result<std::optional<std::string>> fetchResolved(const Context& ctx,
                                                   const ResolvedSecret& resolved);

  // Loads and compiles the mapping file at `path` with the service's
  // switches; on success the new mapper serves every request that starts
  // afterwards, on failure the current one stays. Errors are logged.
  void ReloadMimicConfig(const std::string& path);

  std::shared_ptr<const ConjurMapper> mapper() const { return mapper_.load(); }
  bool hardcodedSecretsEnabled() const { return hardcodedSecretsEnabled_; }
  bool stubAuthorizationEnabled() const { return stubAuthorizationEnabled_; }

 private:
  friend Result<std::shared_ptr<Service>> NewService(const Context& ctx, Fetchers fetchers,
                                                     std::shared_ptr<const ConjurMapper> mapper,
                                                     std::vector<ServiceOption> options);
  friend ServiceOption WithHardcodedSecretsEnabled();
  friend ServiceOption WithStubAuthorizationEnabled();
  friend ServiceOption WithStubToken(std::string token);
  friend ServiceOption WithMapperLoader(MapperLoader loader);
  friend ServiceOption WithLogger(logging::Logger logger);
  friend ServiceOption WithRelayHTTPClient(std::shared_ptr<const httpclient::Client> client);

  Service();
  cs::AuthenticateResponsePtr mapRelayError(const Error& err) const;
  cs::AuthenticateJWTResponsePtr mapRelayErrorJWT(const Error& err) const;
  Result<std::string> relay(const Context& ctx, const ResolvedConjurIdentity& identity,
                            std::string_view credential_type, const std::string& credential) const;

  logging::Logger l_;
  std::atomic<std::shared_ptr<const ConjurMapper>> mapper_;
  Fetchers fetchers_;
  bool hardcodedSecretsEnabled_ = false;
  bool stubAuthorizationEnabled_ = false;
  std::string stubToken_;
  MapperLoader loader_;
  std::shared_ptr<const httpclient::Client> relayHTTPClient_;
};

// Fails with "mapper must not be nil" without a mapper and names a missing
// fetcher. Options apply in order.
Result<std::shared_ptr<Service>> NewService(const Context& ctx, Fetchers fetchers,
                                            std::shared_ptr<const ConjurMapper> mapper,
                                            std::vector<ServiceOption> options = {});

// Mapping-file entries with a fixed answer may be served.
ServiceOption WithHardcodedSecretsEnabled();
// Identity rules that ask for it get the stub token instead of a relay.
ServiceOption WithStubAuthorizationEnabled();
// The stub token (default: 36 characters of base64 drawn at start).
ServiceOption WithStubToken(std::string token);
// How ReloadMimicConfig reads the mapping file.
ServiceOption WithMapperLoader(MapperLoader loader);
// The base logger (default: the process logger); "component" "conjur" is added.
ServiceOption WithLogger(logging::Logger logger);
// The HTTP client logins are relayed with (default: DefaultRelayHTTPClient).
ServiceOption WithRelayHTTPClient(std::shared_ptr<const httpclient::Client> client);

// The token as the caller asked for it: padded standard base64 when
// Accept-Encoding is "base64" (any case), else unchanged.
std::string wrapBVXAT(const std::string& token, const std::optional<std::string>& accept_encoding);

}  // namespace brenvix::conjur
