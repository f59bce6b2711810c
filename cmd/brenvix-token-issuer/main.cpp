// Entry point of the token issuer: builds every component once, in a fixed
// order, then serves until the main service ends. Every way out is an
// explicit exit that writes out the pending log lines and standard streams
// and runs no destructors: background tasks may still be running.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/xrm/api_client.h"
#include "client/xrm/configuration.h"
#include "cmd/brenvix-token-issuer/config.h"
#include "cmd/brenvix-token-issuer/environment.h"
#include "logattr/logattr.h"
#include "platform/core/context.h"
#include "platform/core/cores.h"
#include "platform/core/uuid.h"
#include "platform/httpclient/httpclient.h"
#include "platform/logging/json_handler.h"
#include "platform/logging/logger.h"
#include "platform/settings/settings.h"
#include "protocoldiag/overlayprobe/setup.h"
#include "tel/config.h"
#include "tel/provider.h"
#include "tel/telemetry_logger.h"
#include "token-issuer/api/server/server.h"
#include "token-issuer/apiclient/sdk_issuer_api.h"
#include "token-issuer/apiclient/wrapper.h"
#include "token-issuer/authenticator/jwt/jwks_config.h"
#include "token-issuer/authenticator/jwt/jwks_manager.h"
#include "token-issuer/authenticator/resolver/resolver.h"
#include "token-issuer/cache/api_key_hash_cache.h"
#include "token-issuer/cache/cache_config.h"
#include "token-issuer/cache/wc_cache.h"
#include "token-issuer/conjur/wiring.h"
#include "token-issuer/derp/startup.h"
#include "token-issuer/healthserver/health_server.h"
#include "token-issuer/servertools/connection_caps.h"
#include "token-issuer/servertools/server_config.h"
#include "token-issuer/servertools/span_access.h"
#include "token-issuer/service/tokenissuer/service.h"
#include "token-issuer/signer/signer.h"
#include "token-issuer/tokenissuer/interfaces.h"
#include "token-issuer/tokenissuer/token_issuer.h"
#include "token-issuer/tools/hardening.h"
#include "token-issuer/tools/malloc_arenas.h"
#include "token-issuer/tools/memory_trimmer.h"

namespace brenvix::cmd {
namespace {

using logging::GetLogger;

// Background tasks may still run: leave without running destructors.
[[noreturn]] void Exit(int status) {
  logging::FlushStdout();
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void Die(std::string_view message, const Error& err) {
  GetLogger().Error(message, {logattr::Error(err)});
  Exit(1);
}

// The product client with no authorization of its own, trusting exactly the
// configured host, and the registration wrapper over it.
Result<std::shared_ptr<apiclient::Wrapper>> initBVXClient(
    const settings::Settings& s, const std::shared_ptr<const signer::Signer>& signer) {
  const std::string host = s.GetString("bvx_api_host");
  auto url = httpclient::ParseUrl(host);
  std::string host_name;
  if (url) {
    host_name = url->host;
  } else if (host.find("://") != std::string::npos) {
    return Fail(
        Error::Wrapf(url.error(), "failed to parse API host({})", httpclient::RedactUrl(host)));
  }  // a bare name has no host part; the trusted-domain check refuses it
  std::vector<xrm::ConfigOption> options = {
      xrm::WithHost(host), xrm::WithTrustedDomainOverride(host_name), xrm::WithNoAuthorization(),
      xrm::WithClientFeatures({})};
  if (const std::string ca = s.GetString("tls.ca"); !ca.empty()) {
    if (auto pool = xrm::LoadCertPoolFromFile(ca)) {
      options.push_back(xrm::WithTLSRootCAs(std::move(*pool)));
    } else {
      GetLogger().Error("failed to load CA from file",
                        {logattr::Error(pool.error()), {"caPath", ca}});
    }
  }
  auto client = xrm::NewAPIClient(std::move(options));
  if (!client) return Fail(Error::Wrap("failed to create XRM API client", client.error()));
  return apiclient::Wrapper::NewAPIClientWrapper(apiclient::NewSDKIssuerAPI(*client),
                                                 apiclient::NewSignerKeyHolder(signer));
}

std::shared_ptr<tel::Provider> initTelemetry(const settings::Settings& s) {
  auto [cfg, enabled] = tel::getDatadogConfigFromSettings(s);
  if (!enabled) {
    GetLogger().Info("datadog telemetry not configured, proceeding without it");
    return tel::NewNoopProvider();
  }
  auto provider = tel::NewProvider(s.GetString("datadog.type"), cfg);
  if (!provider) {
    GetLogger().Error("failed to initialize telemetry: datadog provider initialization failed",
                      {logattr::Error(provider.error())});
    Exit(1);
  }
  tel::AddTelemetryToDefaultLogger(**provider);
  GetLogger().Info("datadog telemetry configured with its log handler");
  return *provider;
}

// Everything after the telemetry provider: builds the rest, serves, exits.
[[noreturn]] void BuildAndServe(const settings::Settings& s, const Context& process_ctx,
                                const Context& health_ctx, const CancelFunc& stop_health,
                                const std::shared_ptr<tel::Provider>& provider) {
  const tools::MemoryTrimmer trimmer;
  auto signer = signer::NewSigner();
  if (!signer) Die("startup error while creating signer", signer.error());

  auto wrapper = initBVXClient(s, *signer);
  if (!wrapper) Die("startup error while creating BVX client", wrapper.error());

  auto jwks_manager = authenticator::jwt::JWKSManager::NewJWKSManager(
      process_ctx, nullptr, authenticator::jwt::NewJWKSConfigFromSettings(s));
  if (!jwks_manager) Die("startup error while creating JWKS manager", jwks_manager.error());

  std::shared_ptr<apiclient::Wrapper> w = *wrapper;
  auto wc_cache = cache::WorkloadConnectionCache::NewWorkloadConnectionsCache(
      process_ctx, cache::CacheConfigFromSettings(s),
      [w](const Context& ctx, const std::string& team, const std::string& name,
          const std::string& etag) { return w->BecomeIssuer(ctx, team, name, etag); });
  if (!wc_cache) Die("startup error while creating Workload Connection cache", wc_cache.error());
  (*wc_cache)->Subscribe(*jwks_manager, cache::IsJWTConnection);

  auto hash_cache = cache::APIKeyHashCache::NewAPIKeyHashCache(
      process_ctx, cache::NewAPIKeyHashCacheConfigFromSettings(s),
      [w](const Context& ctx, const std::string& team, const std::string& wc_id,
          const std::string& cred_id,
          const std::string& etag) { return w->GetAPIKeyHashes(ctx, team, wc_id, cred_id, etag); });
  if (!hash_cache) Die("startup error while creating API Key Hash cache", hash_cache.error());

  auto resolver = authenticator::NewDefaultAuthenticatorResolver(
      *wc_cache, authenticator::NewAuthenticatorUtils(*jwks_manager, *hash_cache));

  if (auto st = protocoldiag::overlayprobe::setupProtocolDiag(process_ctx, s); !st) {
    Die("startup error while setting up protocol diagnostics", st.error());
  }

  // Requests that wait for a load hold a worker thread each: room for as
  // many as both caches may run loads at once, beside the handlers that
  // block on outbound calls, so that the caches' bound, not the pool's,
  // is what a burst of new names meets. Start-up has held the bound to
  // 1..settings::kMaxCacheWorkers.
  const std::int64_t loads = 2 * cache::CacheConfigFromSettings(s).maxUpdateWorkers;
  const std::size_t workers =
      std::max<std::size_t>(8, 4 * UsableCores()) + static_cast<std::size_t>(loads);
  std::vector<service::tokenissuer::ServiceOption> options = {
      service::tokenissuer::WithCtxOption(process_ctx),
      service::tokenissuer::WithServerThreads(0, workers),
      service::tokenissuer::WithTelemetry(
          {provider->RouterMiddleware(), servertools::NewSpanAccess(provider->Tracer())}),
  };

  if (s.GetBool("features.api_enabled")) {
    tokenissuer::TokenIssuerOptions ti_options;
    if (const std::string aud = s.GetString("server.token_audience"); !aud.empty()) {
      ti_options.audience = aud;
    }
    auto issuer = tokenissuer::NewTokenIssuer(NewUUID(), tokenissuer::SignerOf(*signer), resolver,
                                              std::move(ti_options));
    options.push_back(service::tokenissuer::WithTokenIssuerHandler(
        tokenissuer::api::server::IssueTokenRoutes(issuer)));
  }

  auto conjur_option = conjur::SetupConjur(process_ctx, s);
  if (!conjur_option) {
    conjur_option.error().Log();
    Exit(1);
  }
  if (*conjur_option) options.push_back(std::move(**conjur_option));

  auto derp_option = tokenissuer::derp::StartDERP(process_ctx, s);
  if (!derp_option) Die("failed to create DERP server", derp_option.error());
  if (*derp_option) options.push_back(std::move(**derp_option));

  auto svc =
      service::tokenissuer::NewService(servertools::NewServerConfigFromEnv(s), std::move(options));
  if (!svc) Die("startup error while creating service", svc.error());

  auto health = healthserver::NewHealthServer((*svc)->IsReady());
  health->WithSkipHealthChecksLogging(s.GetBool("server.skip_health_check_logs"))
      .WithCtx(health_ctx)
      .WithServerCtx(process_ctx);
  const int health_port = static_cast<int>(s.GetInt("server.health_port"));
  std::thread([h = health.get(), health_port] {
    if (auto st = h->Serve(health_port); !st) {
      GetLogger().Error("health server terminated", {logattr::Error(st.error())});
    }
  }).detach();

  Status ran = (*svc)->Run();

  stop_health();
  GetLogger().Info("shutting down JWKS manager");
  CancelFunc cancel_shutdown;
  const Context shutdown_ctx = process_ctx.WithTimeout(std::chrono::seconds(10), &cancel_shutdown);
  if (auto st = (*jwks_manager)->Shutdown(shutdown_ctx); !st) {
    GetLogger().Error("jwks manager shutdown", {logattr::Error(st.error())});
  }
  if (ran) Exit(0);
  GetLogger().Error("service terminated", {logattr::Error(ran.error())});
  Exit(1);
}

[[noreturn]] void Run(int argc, char** argv) {
  GetLogger();
  // A blocking call on an I/O thread is a bug; a release build logs it.
  logging::ReportBlockingCalls();
  // The SDK's plain-text lines (failed attempts, rate-limit waits) join the
  // JSON log at INFO instead of going to standard error.
  xrm::SetLogOutput(logging::LogPlainText);
  // Before anything sizes itself by the descriptor limit (the listeners'
  // caps, which the start-up line names).
  if (Status raised = servertools::RaiseDescriptorLimit(); !raised) {
    GetLogger().Warn("descriptor limit not raised", {logattr::Error(raised.error())});
  }
  const Context process_ctx = Context::Background();
  CancelFunc stop_health;
  const Context health_ctx = process_ctx.WithCancel(&stop_health);

  auto loaded = loadConfig(argc, argv);
  if (!loaded) Die("startup error while loading configuration", loaded.error());
  const settings::Settings& s = *loaded;
  auto notices = EnvironmentNotices(s, settings::ProcessEnvironment());
  if (!notices) Die("startup error while loading configuration", notices.error());
  for (Notice& n : FileNotices(s)) {
    GetLogger().Log(process_ctx, logging::Level::kWarn, n.message, std::move(n.attrs));
  }
  for (Notice& n : *notices) {
    GetLogger().Log(process_ctx, logging::Level::kWarn, n.message, std::move(n.attrs));
  }
  Notice summary = StartupSummary(s);
  GetLogger().Log(process_ctx, logging::Level::kInfo, summary.message, std::move(summary.attrs));

  if (s.GetBool("security.disable_core_dumps")) {
    GetLogger().Debug("disabling core dumps");
    tools::DisableCoreDumps();
  }
  if (s.GetBool("security.mlockall")) {
    GetLogger().Debug("locking memory");
    tools::MlockAll();
  }

  std::shared_ptr<tel::Provider> provider = initTelemetry(s);
  // Every ordinary way out is an immediate exit; only a fault that unwinds
  // start-up gets here, and then the buffered telemetry is sent on its way.
  try {
    BuildAndServe(s, process_ctx, health_ctx, stop_health, provider);
  } catch (...) {
    tel::ShutdownTelemetry(provider->ShutdownFunc(), GetLogger());
    throw;
  }
}

}  // namespace
}  // namespace brenvix::cmd

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed standard output would
  // otherwise be the first one opened, and the log lines would go there.
  brenvix::tools::OpenClosedStandardDescriptors();
  // Before any thread allocates: a thread keeps the arena it first gets.
  brenvix::tools::BoundMallocArenas();
  brenvix::cmd::Run(argc, argv);
}
