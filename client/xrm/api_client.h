// APIClient: the one client of the product's REST API. It holds the
// validated settings, the HTTP transport every call goes through (per-request
// authorization, retries of 429 answers with the product's wait), the
// service-token cache, and the generic call path the operations sit on.
//
// Thread safety: after NewAPIClient returns, any number of threads may call
// it at once. SetRoundTripper is for set-up, before the client is shared.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/xrm/configuration.h"
#include "client/xrm/errors.h"
#include "client/xrm/models/models_fwd.h"
#include "client/xrm/ops/services.h"
#include "client/xrm/params.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::jose {
class JwkSet;
}

namespace xrm {

using brenvix::Context;
using brenvix::httpclient::Response;

class APIClient;
class AuthTokenCache;
class Transport;

// Every service group is this one shape: a handle on its client. The
// client's groups all share one such record.
struct Service {
  APIClient* client = nullptr;
};

// A multipart file part.
struct FilePart {
  std::string field_name;
  std::string file_name;
  std::string content;
};

// Decodes a success body (already parsed) into the operation's result.
using ResultDecoder = std::function<brenvix::Status(const JsonValue&)>;
template <typename T>
ResultDecoder DecodeInto(T& out) {
  return [&out](const JsonValue& v) { return ReadJson(v, out); };
}

struct CallParams {
  std::string span_name;  // may be empty
  std::string path;       // relative to Host, parameters substituted
  std::string method;     // upper case
  // Encoded body (JSON for a JSON Content-Type); sent only for POST, PUT
  // and PATCH.
  std::optional<std::string> body;
  HeaderParams headers;
  QueryValues query;
  QueryValues form;
  std::vector<FilePart> files;
  // nullptr: the body must still be JSON, decoded into a throw-away value.
  ResultDecoder result;
  // An empty success body is accepted (operations without a result).
  bool empty_body_ok = false;
  // When set, a success body is handed over as it came, not decoded.
  std::function<brenvix::Status(std::string_view body)> raw_result;
};

// What a call gives back: a response with no error; a response with an
// error (status above 399, a body that does not read, a redirect not
// followed); or an error alone, when no answer arrived.
struct CallResult {
  std::optional<Response> response;
  std::optional<brenvix::Error> error;
  bool ok() const { return !error.has_value(); }
};

// Extra headers a caller can carry in a context; CallAPI and the raw sync
// call send them, replacing the operation's headers of the same names.
Context WithContextHeaders(const Context& ctx, std::map<std::string, std::string> headers);
// A copy of the context's headers, or an empty map.
std::map<std::string, std::string> HeadersFromCtx(const Context& ctx);

// The process's general-purpose log output (the rate-limit wait lines).
// Default: standard error with a date prefix. Start-up may route it into
// the structured log.
using LogSink = std::function<void(std::string_view line)>;
void SetLogOutput(LogSink sink);

// The result of the raw server-sync call. Reading Data needs the record's
// family header, client/xrm/models/server_agent.h.
struct ServerSyncResult {
  bool Changed = false;
  std::shared_ptr<ServerSyncResponse> Data;
  std::optional<std::string> Patch;
};
struct ServerSyncOutcome {
  std::optional<ServerSyncResult> result;
  std::optional<Response> response;
  std::optional<brenvix::Error> error;
};

// The service groups are members of the client (TeamsAPI,
// WorkloadConnectionsAPI, ...), generated from the API description: each a
// handle on the client's one Service holder, reached as
// client.TeamsAPI->GetVaultJWKS(ctx, team) once client/xrm/ops/api_teams.h
// is included.
class APIClient : public APIServices {
 public:
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const Configuration& cfg() const { return *cfg_; }
  const Service& common() const { return common_; }

  // The HTTP client underneath, for callers that send requests of their own.
  std::shared_ptr<brenvix::httpclient::Client> GetHTTPClient() const;
  // The transport the client was built with (a later SetRoundTripper does
  // not change it).
  std::shared_ptr<RoundTripper> GetHTTPDefaultTransport() const;
  // Records `transport` in the settings only.
  void SetRoundTripper(std::shared_ptr<RoundTripper> transport);

  // Sends one operation's request and decodes a success answer.
  CallResult CallAPI(const Context& ctx, const CallParams& params) const;

  // Encrypts `plaintext` to the team vault's preferred key (JWE, A256GCM).
  // The key set is fetched anew on every call; an absent or empty key set
  // is an error, so that a secret is never dropped silently.
  brenvix::Result<EncryptedString> Encrypt(std::string_view plaintext) const;
  brenvix::Result<brenvix::jose::JwkSet> GetTeamVaultJWKS() const;

  // POST /v1/server_sync; the answer as JSON or as the product's patch
  // document, or "nothing changed" for 204.
  ServerSyncOutcome SyncServerRaw(const Context& ctx, const std::string& protocol,
                                  const std::optional<std::string>& version,
                                  const std::optional<std::string>& have) const;

  // The transport step: authorization, command-line printing, retries.
  // Gives the answer; or the failure, with the answer that ended the call
  // when one did (a 429 whose wait cannot be read), without one otherwise.
  // The failure is not wrapped.
  struct RawRequest {
    std::string method;
    std::string path;
    brenvix::httpclient::Headers headers;
    QueryValues query;
    std::optional<std::string> body;
  };
  CallResult Execute(const Context& ctx, const RawRequest& request) const;

  // The service-token cache (mode "APIKey").
  AuthTokenCache& token_cache() const { return *token_cache_; }

 private:
  friend brenvix::Result<std::shared_ptr<APIClient>> NewAPIClient(std::vector<ConfigOption>,
                                                                  const EnvLookup&);
  APIClient();

  std::shared_ptr<Configuration> cfg_;
  std::unique_ptr<Transport> http_client_;
  std::unique_ptr<AuthTokenCache> token_cache_;
  Service common_;
};

// Builds the settings (defaults, environment, options, validation) and the
// client. A settings failure is returned unchanged.
brenvix::Result<std::shared_ptr<APIClient>> NewAPIClient(std::vector<ConfigOption> options,
                                                         const EnvLookup& getenv = nullptr);

// The error value of a failed server-sync answer (typed by status).
brenvix::Error DecodeSyncServerError(int status, const std::string& body);

}  // namespace xrm
