#include "token-issuer/derp/config.h"

#include <string_view>

#include "platform/core/text.h"

namespace brenvix::tokenissuer::derp {

std::vector<std::string> splitList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (std::string_view item : items) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = item.find(',', start);
      const std::string_view piece = text::TrimAsciiSpace(
          item.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

Config ConfigFromSettings(const settings::Settings& s) {
  Config c;
  c.MeshPSKFile = s.GetString("derp.mesh_psk_file");
  c.MeshWith = splitList(s.GetStringSlice("derp.mesh_with"));
  c.VerifyClientURL = s.GetString("derp.verify_client_url");
  c.VerifyClientURLFailOpen = s.GetBool("derp.verify_client_url_fail_open");
  c.STUNEnabled = s.GetBool("derp.stun_enabled");
  c.STUNPort = s.GetInt("derp.stun_port");
  return c;
}

}  // namespace brenvix::tokenissuer::derp
