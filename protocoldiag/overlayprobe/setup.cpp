/*
 * Turns the settings into running diagnostics in one pass: the beacon keys are parsed, the
 * diagnostics server is built on them and, if a relay URL is set, a probe node is started that
 * reports to that server. The first failure is returned at once, named after its setting where a
 * key text is at fault. A started node is handed to a detached thread, which keeps it until the
 * context ends.
 */
#include "protocoldiag/overlayprobe/setup.h"

#include <thread>

#include "platform/core/text.h"
#include "protocoldiag/overlayprobe/overlayprobe.h"

namespace brenvix::protocoldiag::overlayprobe {

Status setupProtocolDiag(const Context& ctx, const settings::Settings& s) {
  if (!s.GetBool("protocol_diagnostics.enabled")) return {};
  const std::string keys_text = s.GetString("protocol_diagnostics.beacon_keys");
  if (text::TrimAsciiSpace(keys_text).empty()) {
    return Failf(
        "protocol_diagnostics.beacon_keys is required when protocol diagnostics is enabled");
  }
  auto keys = ParseBeaconKeys(text::TrimAsciiSpace(keys_text));
  if (!keys) return Fail(Error::Wrap("protocol_diagnostics.beacon_keys", keys.error()));
  const logging::Logger process = logging::GetLogger();
  auto diag = protocoldiag::Server::NewServer(std::make_shared<const BeaconKeys>(std::move(*keys)),
                                              &process);
  if (!diag) return Fail(diag.error());
  // A blank URL counts as unset: the probe's keys are then not even read, so bad ones go
  // unreported.
  const std::string url(text::TrimAsciiSpace(s.GetString("protocol_diagnostics.probe_derp_url")));
  if (!url.empty()) {
    auto key = ParseNodeKey(s.GetString("protocol_diagnostics.probe_key"));
    if (!key) return Fail(Error::Wrap("protocol_diagnostics.probe_key", key.error()));
    auto psk = ParsePresharedKey(s.GetString("protocol_diagnostics.probe_psk"));
    if (!psk) return Fail(Error::Wrap("protocol_diagnostics.probe_psk", psk.error()));
    auto probe = Server::StartServer(*diag, (*diag)->Logger(), url, *key, *psk,
                                     s.GetBool("protocol_diagnostics.probe_insecure"));
    if (!probe) return Fail(probe.error());
    std::shared_ptr<Server> node = std::move(*probe);
    std::thread([node, ctx, logger = (*diag)->Logger()]() mutable {
      // The hour is only the length of one wait; the loop goes round again until the context ends.
      while (ctx.WaitFor(std::chrono::hours(1))) {
      }
      node->Close(std::chrono::seconds(5));
      node.reset();
      // Said once nothing of the node runs any more: its threads are joined.
      logger.Debug("protocoldiag overlay server closed");
    }).detach();
  }
  (*diag)->Logger().Info("protocoldiag enabled");
  return {};
}

}  // namespace brenvix::protocoldiag::overlayprobe
