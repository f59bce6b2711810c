#include "token-issuer/derp/config.h"

#include <string_view>

namespace brenvix::tokenissuer::derp {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::vector<std::string> splitList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (std::string_view item : items) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = item.find(',', start);
      const std::string_view piece =
          Trim(item.substr(start, comma == std::string_view::npos ? comma : comma - start));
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
