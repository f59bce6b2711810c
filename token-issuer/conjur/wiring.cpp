/*
 * Builds the Conjur endpoints from the settings and returns them as one service option, or as a
 * failure ready to be logged. SetupConjur resolves the mapping path, starts the RSA key pool and
 * the key cache on detached threads, loads the mapper, binds the cache into the relay fetchers and
 * hands it all to the service; only then does the SIGHUP listener start, because its callback
 * reloads that service. The first step that fails ends the sequence, while tasks already started
 * run on until the process context ends. Closures holding shared pointers keep the parts alive
 * after SetupConjur returns.
 */
#include "token-issuer/conjur/wiring.h"

#include <filesystem>
#include <thread>

#include "logattr/logattr.h"
#include "platform/logging/logger.h"
#include "token-issuer/api/conjur_server/server.h"
#include "token-issuer/conjur/mapper_adapter.h"
#include "token-issuer/conjur/service.h"
#include "token-issuer/conjur/sighup.h"
#include "token-issuer/relay/ad_account_fetcher.h"
#include "token-issuer/relay/key_gen_service.h"
#include "token-issuer/relay/lookup.h"
#include "token-issuer/relay/saas_app_fetcher.h"
#include "token-issuer/relay/shared_key_cache.h"
#include "token-issuer/relay/static_secret_fetcher.h"

namespace brenvix::conjur {
namespace {

using logging::GetLogger;

// The relay's fetchers with the shared key cache's fetch bound in.
Result<Fetchers> NewRelayFetchers(const Context& ctx, relay::KeyFetcher keys) {
  // Each fetcher is created and checked before any is bound, so a failure returns its wrapped
  // error and never a partly filled Fetchers.
  auto ad = relay::NewADAccountFetcher(ctx, relay::NewXRMClient);
  if (!ad) return Fail(Error::Wrap("failed to create AD account fetcher", ad.error()));
  auto saas = relay::NewSaaSAppFetcher(ctx, relay::NewXRMClient);
  if (!saas) return Fail(Error::Wrap("failed to create SaaS app fetcher", saas.error()));
  auto stat = relay::NewStaticSecretFetcher(ctx, relay::NewXRMClient);
  if (!stat) return Fail(Error::Wrap("failed to create static secret fetcher", stat.error()));

  // Perform gives a plain string while Fetchers deal in optionals. Every success is wrapped, even
  // an empty string, so these fetchers never report "no value" through nullopt.
  auto value = [](Result<std::string> r) -> Result<std::optional<std::string>> {
    if (!r) return Fail(r.error());
    return std::optional<std::string>(std::move(*r));
  };
  Fetchers f;
  // The closure holds its own copies of the fetcher handle and of keys, so it stays usable after
  // this function returns. The token is passed on per call and not kept.
  f.ad_account = [fetcher = *ad, keys, value](const Context& c, conjurshared::ADAccountConfig t,
                                              const std::string& token) {
    return value(fetcher->Perform(c, t, keys, token));
  };
  f.saas_app = [fetcher = *saas, keys, value](const Context& c, conjurshared::SaaSAppConfig t,
                                              const std::string& token) {
    return value(fetcher->Perform(c, t, keys, token));
  };
  f.static_secret = [fetcher = *stat, keys, value](const Context& c,
                                                   conjurshared::StaticSecretConfig t,
                                                   const std::string& token) {
    return value(fetcher->Perform(c, t, keys, token));
  };
  return f;
}

// Runs `run` on a thread of its own for the life of the process; a failure
// is logged at Info under `message`.
template <typename Owner>
void RunInBackground(std::shared_ptr<Owner> owner, const Context& ctx, std::string message) {
  // The thread owns a reference to the object and a copy of the context, so both last until Run
  // returns even if the caller has dropped its own. Being detached, it cannot be joined; the log
  // line is the only sign that it ended.
  std::thread([owner = std::move(owner), ctx, message = std::move(message)] {
    // An exception that left the thread function would end the process through std::terminate, so
    // it is turned into the same log line as a failed status.
    try {
      Status st = owner->Run(ctx);
      if (!st) GetLogger().Info(message, {logattr::Error(st.error())});
    } catch (const std::exception& e) {
      GetLogger().Info(message, {logattr::Error(Error(e.what()))});
    }
  }).detach();
}

}  // namespace

void StartupFailure::Log() const {
  if (error) {
    GetLogger().Error(message, {logattr::Error(*error)});
  } else {
    GetLogger().Error(message);
  }
}

std::string ResolveMimicConfigPath(const std::string& configured,
                                   const std::string& config_file_used) {
  std::filesystem::path p(configured);
  // With no config file read, a relative path stays relative to the working directory. Otherwise
  // the file's own name is dropped and the path appended: "conf/mimic.hcl" beside
  // "/etc/brenvix/token-issuer" becomes "/etc/brenvix/conf/mimic.hcl".
  if (p.is_absolute() || config_file_used.empty()) return configured;
  return (std::filesystem::path(config_file_used).parent_path() / p).string();
}

std::expected<std::optional<service::tokenissuer::ServiceOption>, StartupFailure> SetupConjur(
    const Context& process_ctx, const settings::Settings& s) {
  if (!s.GetBool("features.conjur_enabled")) return std::nullopt;
  GetLogger().Debug("starting Conjur API endpoints");

  const std::string configured = s.GetString("mimic.conjur");
  // Checked before any thread starts, so this failure leaves no background task behind.
  if (configured.empty()) {
    return std::unexpected(
        StartupFailure{"Conjur mimic config path is required when Conjur is enabled", {}});
  }
  const std::string path = ResolveMimicConfigPath(configured, s.ConfigFileUsed());

  std::shared_ptr<relay::KeyGenService> keygen =
      relay::NewRSAKeyGenService(s.GetInt("keygen.workers"), s.GetInt("keygen.buffer_size"));
  RunInBackground(keygen, process_ctx, "RSA key generator shutdown");
  // The cache draws on the generator's pool, so the generator has to be created first.
  std::shared_ptr<relay::SharedKeyCache> keys = relay::NewSharedKeyCache(keygen->Pool());
  RunInBackground(keys, process_ctx, "shared key cache shutdown");

  const bool hardcoded = s.GetBool("security.enable_hardcoded_secrets");
  const bool stub = s.GetBool("security.enable_stub_authorization");
  // The same loader reads the file now and is given to the service below for reloads, so both go
  // through the same checks.
  MapperLoader loader = NewFileMapperLoader();
  auto mapper = loader(path, {hardcoded, stub});
  if (!mapper) {
    // The step tells a file that could not be loaded from a mapper that could not be built from
    // it.
    return std::unexpected(StartupFailure{mapper.error().step == MapperLoadFailure::Step::kLoad
                                              ? "failed to load Conjur mimic config"
                                              : "failed to create Conjur mimic",
                                          mapper.error().error});
  }

  // The key pool and the cache live as long as the fetchers that hold them.
  relay::KeyFetcher key_fetcher = [keys, keygen](const Context& ctx, const relay::KeyScope& scope) {
    return keys->Get(ctx, scope);
  };
  auto fetchers = NewRelayFetchers(process_ctx, key_fetcher);
  if (!fetchers) {
    return std::unexpected(StartupFailure{"failed to create Conjur service", fetchers.error()});
  }
  std::vector<ServiceOption> options;
  if (hardcoded) options.push_back(WithHardcodedSecretsEnabled());
  if (stub) options.push_back(WithStubAuthorizationEnabled());
  options.push_back(WithMapperLoader(loader));
  auto service = NewService(process_ctx, std::move(*fetchers), *mapper, std::move(options));
  if (!service) {
    return std::unexpected(StartupFailure{"failed to create Conjur service", service.error()});
  }

  // The callback holds the service by shared pointer and the path by value, as it runs after this
  // function has returned. A reload therefore reads the path resolved at start-up again.
  auto listener = SIGHUPListener::Start(
      process_ctx, [svc = *service, path] { svc->ReloadMimicConfig(path); }, GetLogger());
  if (!listener) {
    return std::unexpected(StartupFailure{"failed to subscribe to SIGHUP", listener.error()});
  }
  // It listens until process_ctx ends; its destructor then lets it go.
  listener->reset();

  return service::tokenissuer::WithConjurMimicHandler(
      tokenissuer::api::conjur_server::ConjurRoutes(*service));
}

}  // namespace brenvix::conjur
