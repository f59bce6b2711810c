// The relay map a node is given, and a node's connection address: what a
// peer needs to reach it (keys and relay), in one line of text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/overlay/keys.h"

namespace brenvix::overlay {

struct RelayNode {
  std::string Name;
  int RegionID = 0;
  std::string HostName;
  std::string CertName;  // empty: HostName
  int STUNPort = 0;      // -1: no STUN at this relay
  int DERPPort = 0;      // 0: 443
  bool InsecureForTests = false;
};

struct RelayRegion {
  int RegionID = 0;
  std::string RegionCode;
  std::string RegionName;
  std::vector<RelayNode> Nodes;
};

// "ovl2;nodekey:<hex>;discokey:<hex>[;psk:<hex>];ip=<overlay address>;derp=<region>,<host>,<port>,<secure|insecure>"
// for the region's first relay node; an all-zero pre-shared key is left
// out. The overlay address is the one the node key names.
std::string ConnectionAddress(const NodePublic& node, const DiscoPublic& disco,
                              const PresharedKey& psk, const RelayRegion& region);

struct ParsedAddress {
  NodePublic node;
  DiscoPublic disco;
  PresharedKey psk;  // zero when the address carries none
  std::string ip;
  RelayRegion region;
};
Result<ParsedAddress> ParseConnectionAddress(std::string_view text);

}  // namespace brenvix::overlay
