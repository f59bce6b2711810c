// The configuration file codec: HCL version 1 into the settings map, with
// blocks that occur once flattened into plain nested maps, so that
// `server { port = 1 }` gives the key server.port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/hcl1/value.h"
#include "platform/settings/settings.h"
#include "platform/settings/value.h"

namespace brenvix::hclconfig {

// The format name the codec is registered under.
inline constexpr std::string_view kFormatName = "hcl";

class Codec {
 public:
  // Parses `bytes` as HCL version 1 into `out` (entries are added or
  // replaced), after flattening single blocks. `replaced`, when not null,
  // learns of each value that a name written again in the same block
  // replaced.
  Status Decode(std::string_view bytes, settings::Map& out,
                std::vector<settings::FileRepeat>* replaced = nullptr) const;
  // Writes a map as HCL: nested maps as blocks, lists in brackets.
  Result<std::string> Encode(const settings::Map& in) const;

  // The codec as the settings loader takes it.
  settings::FileDecoder AsDecoder() const;
};

// Replaces every block that occurs once by its map, at every level; a block
// that occurs more than once stays a list of maps, whose maps are not
// visited. A list written in brackets stays a list.
void flattenSingleBlocks(hcl1::Map& m);

}  // namespace brenvix::hclconfig
