/*
 * Answers single and batch secret reads: the current mapper turns the requested ids into targets,
 * and fetchResolved gets each value with the caller's own token. Failures on the way are logged
 * and turned by Coded into the API's error answers. Requests share the mapper, which
 * ReloadMimicConfig replaces while they run, and the fetchers and switches set up by NewService.
 */
#include "token-issuer/conjur/service.h"

#include <cstddef>

#include "logattr/logattr.h"
#include "platform/core/base64.h"
#include "platform/core/text.h"
#include "platform/core/uuid.h"
#include "token-issuer/api/conjur_models/api_error.h"
#include "token-issuer/api/conjur_server/auth.h"
#include "token-issuer/conjur/relay_client.h"
#include "token-issuer/conjurshared/errcode.h"
#include "token-issuer/conjurshared/secret_targets.h"

namespace brenvix::conjur {
namespace {

namespace cm = tokenissuer::api::conjur_models;
using conjurshared::ErrCodeConjur;

// 27 bytes are a multiple of three, so the base64 text is 36 characters long and has no padding.
std::string RandomStubToken() {
  std::byte raw[27];
  RandomBytes(raw);
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof(raw)),
                        base64::kStd);
}

// Turns an error into an answer of the endpoint's own response type, so the request counts as
// handled. Only when ToAPIError itself fails does the caller get a failed Result.
template <typename Ptr>
Result<Ptr> Coded(const Error& err) {
  auto answer = cm::ToAPIError(err);
  if (!answer) return Fail(answer.error());
  return Ptr(std::shared_ptr<cm::ConjurAPIError>(std::move(*answer)));
}

std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // Without a further comma the count wraps to a huge number and substr cuts it at the end of
    // the text. Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one
    // empty piece. The mapper's ResolveMulti skips the blanks.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

Error MissingConfig(std::string_view type, std::string_view field) {
  return Error::Wrapf(conjurshared::kInternalError, "resolved {} missing {} config", type, field);
}

}  // namespace

Service::Service() : l_(logging::GetLogger()) {}

ServiceOption WithHardcodedSecretsEnabled() {
  return [](Service& s) { s.hardcodedSecretsEnabled_ = true; };
}
ServiceOption WithStubAuthorizationEnabled() {
  return [](Service& s) { s.stubAuthorizationEnabled_ = true; };
}
ServiceOption WithStubToken(std::string token) {
  return [token = std::move(token)](Service& s) { s.stubToken_ = token; };
}
ServiceOption WithMapperLoader(MapperLoader loader) {
  return [loader = std::move(loader)](Service& s) { s.loader_ = loader; };
}
ServiceOption WithLogger(logging::Logger logger) {
  return [logger = std::move(logger)](Service& s) { s.l_ = logger; };
}
ServiceOption WithRelayHTTPClient(std::shared_ptr<const httpclient::Client> client) {
  return [client = std::move(client)](Service& s) { s.relayHTTPClient_ = client; };
}

Result<std::shared_ptr<Service>> NewService(const Context& /*ctx*/, Fetchers fetchers,
                                            std::shared_ptr<const ConjurMapper> mapper,
                                            std::vector<ServiceOption> options) {
  // The mapper and all three fetchers are checked here because the request methods use them
  // without looking again.
  if (!mapper) return Failf("mapper must not be nil");
  if (!fetchers.ad_account) return Failf("failed to create AD account fetcher: none given");
  if (!fetchers.saas_app) return Failf("failed to create SaaS app fetcher: none given");
  if (!fetchers.static_secret) return Failf("failed to create static secret fetcher: none given");
  std::shared_ptr<Service> s(new Service());
  s->mapper_.store(std::move(mapper));
  s->fetchers_ = std::move(fetchers);
  // Options run before the defaults below, which fill only what is still empty. The component
  // attribute is added afterwards so that a logger given as an option carries it too.
  for (const ServiceOption& o : options) o(*s);
  s->l_ = s->l_.With({{"component", "conjur"}});
  if (s->stubToken_.empty()) s->stubToken_ = RandomStubToken();
  if (!s->relayHTTPClient_) s->relayHTTPClient_ = DefaultRelayHTTPClient();
  return s;
}

Result<cs::GetSecretResponsePtr> Service::GetSecret(const Context& ctx,
                                                    const cs::GetSecretRequestObject& request) {
  l_.DebugContext(
      ctx, "fetching single secret",
      {{"account", request.Account}, {"kind", request.Kind}, {"identifier", request.Identifier}});
  // Loaded once and held for the whole request, so a reload in the meantime cannot free the mapper
  // in use.
  std::shared_ptr<const ConjurMapper> mapper = mapper_.load();
  auto resolved = mapper->Resolve(conjurshared::SecretRequest{
      request.Account, request.Kind, request.Identifier, request.Params.Version});
  if (!resolved) {
    l_.WarnContext(ctx, "failed to resolve secret", {logattr::Error(resolved.error())});
    return Coded<cs::GetSecretResponsePtr>(resolved.error());
  }
  // The Result held no error, but the optional inside it may still be empty: the lookup worked and
  // found nothing.
  if (!*resolved) {
    l_.WarnContext(ctx, "no secrets found");
    return Coded<cs::GetSecretResponsePtr>(conjurshared::kSecretNotFound);
  }
  auto value = fetchResolved(ctx, **resolved);
  if (!value) {
    l_.WarnContext(ctx, "failed to fetch secret", {logattr::Error(value.error())});
    return Coded<cs::GetSecretResponsePtr>(value.error());
  }
  // Only a missing value is "not found" here. A present empty string is answered with 200 and an
  // empty body, whereas the batch read rejects it.
  if (!*value) {
    l_.WarnContext(ctx, "no answer from secret fetch");
    return Coded<cs::GetSecretResponsePtr>(conjurshared::kSecretNotFound);
  }
  return std::make_shared<cs::GetSecret200TextResponse>(std::move(**value));
}

Result<cs::GetSecretsResponsePtr> Service::GetSecrets(const Context& ctx,
                                                      const cs::GetSecretsRequestObject& request) {
  // Accept-Encoding is accepted and not used: batch values are never encoded.
  std::vector<std::string> ids = SplitAtCommas(request.Params.VariableIds);
  l_.DebugContext(ctx, "fetching batch secrets", {logattr::Strings("secrets", ids)});
  auto values = performGetSecrets(ctx, ids);
  if (!values) {
    l_.WarnContext(ctx, "failed to fetch secrets",
                   {logattr::Strings("secrets", ids), logattr::Error(values.error())});
    return Coded<cs::GetSecretsResponsePtr>(values.error());
  }
  return std::make_shared<cs::GetSecrets200JSONResponse>(std::move(*values));
}

Result<std::map<std::string, std::string>> Service::performGetSecrets(
    const Context& ctx, const std::vector<std::string>& ids) {
  // One mapper resolves the whole batch, so the ids cannot be split between an old and a new
  // mapping.
  std::shared_ptr<const ConjurMapper> mapper = mapper_.load();
  auto resolved = mapper->ResolveMulti(ids);
  if (!resolved) return Fail(resolved.error());
  if (resolved->empty()) {
    l_.WarnContext(ctx, "no secrets found", {logattr::Strings("secrets", ids)});
    return Fail(conjurshared::kSecretNotFound);
  }
  std::map<std::string, std::string> out;
  // Targets are fetched one after another in id order. The first failure ends the batch and drops
  // the values already fetched, so a caller gets all of them or none. An id asked for twice is
  // fetched once, since the map holds it once.
  for (const auto& [id, target] : *resolved) {
    auto value = fetchResolved(ctx, target);
    if (!value) {
      l_.WarnContext(ctx, "failed to fetch resource",
                     {{"variableId", id}, logattr::Error(value.error())});
      return Fail(Error::Wrapf(value.error(), "fetching {}", text::Quote(id)));
    }
    // An empty value fails the batch just like a missing one.
    if (!*value || (*value)->empty()) {
      l_.WarnContext(ctx, "no value returned for secret", {{"variableId", id}});
      return Fail(Error::Wrapf(conjurshared::kSecretNotFound, "no value returned for secret {}",
                               text::Quote(id)));
    }
    out.emplace(id, std::move(**value));
  }
  return out;
}

Result<std::optional<std::string>> Service::fetchResolved(const Context& ctx,
                                                          const ResolvedSecret& resolved) {
  // A hardcoded response wins over the type and needs no token. With the switch off it is an
  // internal error, not a fall through to the real fetch, so a mapping cannot turn the feature on
  // by itself.
  if (resolved.HardcodedResponse) {
    if (!hardcodedSecretsEnabled_) {
      l_.Error("hardcoded secret response configured, but feature not enabled");
      return Fail(
          Error::Wrap("hardcoded_response present but security.enable_hardcoded_secrets is false",
                      conjurshared::kInternalError));
    }
    // The wait ends early with an error when the request's context is cancelled, and the value is
    // then not returned.
    if (Status waited = ctx.WaitFor(kHardcodedResponseDelay); !waited) return Fail(waited.error());
    l_.DebugContext(ctx, "returned hardcoded secret response");
    return std::optional<std::string>(*resolved.HardcodedResponse);
  }

  const std::string token = cs::extractBVXTokenFromRouterContext(ctx);
  if (resolved.Type == conjurshared::kSecretTypeStaticSecret) {
    // The type names which optional target must be filled. The check comes before the dereference,
    // so a type without its target ends as an internal error that names the field.
    if (!resolved.StaticSecret) return Fail(MissingConfig(resolved.Type, "StaticSecret"));
    return fetchers_.static_secret(ctx, *resolved.StaticSecret, token);
  }
  if (resolved.Type == conjurshared::kSecretTypeADAccount) {
    if (!resolved.ADAccount) return Fail(MissingConfig(resolved.Type, "ADAccount"));
    return fetchers_.ad_account(ctx, *resolved.ADAccount, token);
  }
  if (resolved.Type == conjurshared::kSecretTypeSaaSApp) {
    if (!resolved.SaaSApp) return Fail(MissingConfig(resolved.Type, "SaaSApp"));
    return fetchers_.saas_app(ctx, *resolved.SaaSApp, token);
  }
  // Reached when the type matches none of the three, which is reported as a mapping fault and not
  // as a missing secret.
  return Fail(Error::Wrapf(conjurshared::kMisconfiguredMapping, "unknown secret type {}",
                           text::Quote(resolved.Type)));
}

// Builds a complete new mapper before touching the current one. Each failure is logged and returns
// early, so the service goes on answering with the old mapping.
void Service::ReloadMimicConfig(const std::string& path) {
  if (!loader_) {
    l_.Error("SIGHUP: failed to load mimic config",
             {logattr::Error(Error("no mapping file loader configured"))});
    return;
  }
  // A reload parses with the switches the service was built with, so it cannot enable hardcoded
  // secrets or stub authorization.
  MapperLoadOptions options{hardcodedSecretsEnabled_, stubAuthorizationEnabled_};
  auto loaded = loader_(path, options);
  if (!loaded) {
    // The step changes only the log message; both kinds of failure leave the mapper alone.
    if (loaded.error().step == MapperLoadFailure::Step::kCompile) {
      l_.Error("SIGHUP: failed to create mimic from config",
               {logattr::Error(loaded.error().error)});
    } else {
      l_.Error("SIGHUP: failed to load mimic config", {logattr::Error(loaded.error().error)});
    }
    return;
  }
  // A null mapper must not be stored, because GetSecret and performGetSecrets dereference the
  // loaded pointer unchecked.
  if (!*loaded) {
    l_.Error("SIGHUP: failed to create mimic from config",
             {logattr::Error(Error("the loader returned no mapper"))});
    return;
  }
  // Requests already running keep the mapper they loaded, which is freed once its last holder lets
  // go; later ones get the new mapper.
  mapper_.store(std::move(*loaded));
  l_.Info("SIGHUP: mimic config reloaded successfully");
}

}  // namespace brenvix::conjur
