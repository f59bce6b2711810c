/*
 * Writes a node's keys and first relay as one line of text and reads such a line back into a
 * ParsedAddress, returning an error for text that departs from the layout.
 */
#include "platform/overlay/region.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/overlay/device.h"

namespace brenvix::overlay {
namespace {

// Empty fields are kept, so "a;;b" gives three parts and an empty input gives one empty part. The
// field counts checked by the parser depend on this.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The whole text must be the number: "443x" stops before the end and fails, as do an empty field
// and a value too large for int. A leading minus is accepted.
bool ParseInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string ConnectionAddress(const NodePublic& node, const DiscoPublic& disco,
                              const PresharedKey& psk, const RelayRegion& region) {
  std::string out = fmt::format("ovl2;{};{}", node.String(), disco.String());
  if (!psk.IsZero()) out += ";" + psk.String();
  out += ";ip=" + wg::FormatIPv4(wg::OverlayIPv4(node.bytes()));
  if (!region.Nodes.empty()) {
    const RelayNode& r = region.Nodes.front();
    // A port of 0 is written out as 443, so it reads back as 443 and not as 0.
    out += fmt::format(";derp={},{},{},{}", region.RegionID, r.HostName,
                       r.DERPPort == 0 ? 443 : r.DERPPort,
                       r.InsecureForTests ? "insecure" : "secure");
  }
  return out;
}

Result<ParsedAddress> ParseConnectionAddress(std::string_view text) {
  const auto parts = Split(text, ';');
  if (parts.size() < 5 || parts[0] != "ovl2") return Failf("connection address: malformed");
  ParsedAddress a;
  auto node = NodePublic::Parse(parts[1]);
  if (!node) return Fail(Error::Wrap("connection address", node.error()));
  auto disco = DiscoPublic::Parse(parts[2]);
  if (!disco) return Fail(Error::Wrap("connection address", disco.error()));
  a.node = *node;
  a.disco = *disco;
  std::size_t i = 3;
  // The count alone tells whether a pre-shared key is present: five parts without it, six with it.
  // `i` then points at the ip field in both cases.
  if (parts.size() == 6) {
    auto psk = PresharedKey::Parse(parts[3]);
    if (!psk) return Fail(Error::Wrap("connection address", psk.error()));
    a.psk = *psk;
    i = 4;
  } else if (parts.size() != 5) {
    return Failf("connection address: malformed");
  }
  a.ip = wg::FormatIPv4(wg::OverlayIPv4(a.node.bytes()));
  // The address follows from the node key, so the field adds no information and serves as a check
  // that the two belong together.
  if (parts[i] != "ip=" + a.ip) return Failf("connection address: not the node key's address");
  std::string_view relay = parts[i + 1];
  if (!relay.starts_with("derp=")) return Failf("connection address: malformed relay");
  const auto f = Split(relay.substr(5), ',');
  RelayNode r;
  // The count is tested first because the later conditions index into `f`.
  if (f.size() != 4 || !ParseInt(f[0], r.RegionID) || f[1].empty() || !ParseInt(f[2], r.DERPPort) ||
      (f[3] != "secure" && f[3] != "insecure"))
    return Failf("connection address: malformed relay");
  r.Name = "relay";
  r.HostName = std::string(f[1]);
  r.InsecureForTests = f[3] == "insecure";
  r.STUNPort = -1;
  a.region.RegionID = r.RegionID;
  a.region.Nodes.push_back(std::move(r));
  return a;
}

}  // namespace brenvix::overlay
