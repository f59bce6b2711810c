// Entry point of the token issuer.
#include <cstdlib>

#include "cmd/brenvix-token-issuer/config.h"
#include "logattr/logattr.h"
#include "token-issuer/logging/logger.h"
#include "token-issuer/tools/hardening.h"

int main(int argc, char** argv) {
  using brenvix::logging::GetLogger;
  GetLogger();
  auto settings = brenvix::cmd::loadConfig(argc, argv);
  if (!settings) {
    GetLogger().Error("startup error while loading configuration",
                      {brenvix::logattr::Error(settings.error())});
    std::exit(1);
  }
  if (settings->GetBool("security.disable_core_dumps")) {
    GetLogger().Debug("disabling core dumps");
    brenvix::tools::DisableCoreDumps();
  }
  if (settings->GetBool("security.mlockall")) {
    GetLogger().Debug("locking memory");
    brenvix::tools::MlockAll();
  }
  // The components are built and served from here on (start-up wiring).
  std::exit(0);
}
