/*
 * Builds the relay from the settings, runs it on a detached thread and returns its handler, path
 * test and TLS hook as one service option.
 */
#include "token-issuer/derp/startup.h"

#include <thread>

#include "logattr/logattr.h"
#include "token-issuer/derp/server.h"

namespace brenvix::tokenissuer::derp {

Result<std::optional<service::tokenissuer::ServiceOption>> StartDERP(const Context& ctx,
                                                                    const settings::Settings& s) {
  if (!s.GetBool("features.derp_enabled")) return std::nullopt;
  logging::GetLogger().Debug("starting DERP relay endpoints");
  auto made = Server::New(ConfigFromSettings(s));
  if (!made) return Fail(made.error());
  // Shared with the Run task and the HTTP service, which outlive this call.
  std::shared_ptr<Server> srv = std::move(*made);
  // ctx is captured by copy because the thread is never joined; a failing Run only reaches the
  // log, as nothing waits for its status.
  std::thread([srv, ctx] {
    if (auto st = srv->Run(ctx); !st) {
      logging::GetLogger().Error("DERP server terminated", {logattr::Error(st.error())});
    }
  }).detach();
  return service::tokenissuer::WithDERPHandler(
      srv->Handler(), IsDERPPath,
      [srv](servertools::TLSSettings& tls) { srv->ModifyTLSConfig(&tls); });
}

}  // namespace brenvix::tokenissuer::derp
