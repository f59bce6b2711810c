// The relay settings of the "derp" group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/settings/settings.h"

namespace brenvix::tokenissuer::derp {

struct Config {
  std::string MeshPSKFile;
  std::vector<std::string> MeshWith;
  std::string VerifyClientURL;
  bool VerifyClientURLFailOpen = false;
  bool STUNEnabled = false;
  std::int64_t STUNPort = 3478;
};

Config ConfigFromSettings(const settings::Settings& s);

// Splits every item at commas, trims blanks, drops empty pieces.
std::vector<std::string> splitList(const std::vector<std::string>& items);

}  // namespace brenvix::tokenissuer::derp
