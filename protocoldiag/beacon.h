// Diagnostic beacons: short signed texts that agents send over a protocol
// under test. The service only verifies them.
//
//   "pdb1." + base64url(claims JSON) + "." + base64url(HMAC-SHA256)
//
// The MAC covers "pdb1." and the body exactly as carried (encoded text).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <optional>
#include <utility>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace brenvix::protocoldiag {

// Free text; the system defines no values and passes it through.
using AgentType = std::string;

// A time the claims never carried reads as this (the zero instant).
inline constexpr TimePoint kZeroTime = TimePoint::min();

struct BeaconClaims {
  std::string KeyID;      // "kid"
  std::string RunID;      // "rid"
  protocoldiag::AgentType AgentType;  // "at"
  std::string AgentID;    // "aid"
  std::string TeamName;   // "tn", omitted when empty
  TimePoint IssuedAt = kZeroTime;   // "iat", RFC 3339
  TimePoint ExpiresAt = kZeroTime;  // "exp", RFC 3339

  friend bool operator==(const BeaconClaims&, const BeaconClaims&) = default;
};

// "protocoldiag: beacon expired"; Verify returns this very value.
const Error& ErrBeaconExpired();

inline constexpr std::size_t kMinBeaconKeyBytes = 32;

class BeaconKeys {
 public:
  // Checks and copies the map: at least one entry, no empty id, every key
  // at least 32 bytes.
  static Result<BeaconKeys> NewBeaconKeys(const std::map<std::string, std::string>& keys);

  // Claims and no error; the claims with ErrBeaconExpired when expired;
  // otherwise empty claims and the failure.
  std::pair<BeaconClaims, std::optional<Error>> Verify(std::string_view beacon,
                                                       TimePoint now) const;

  std::size_t size() const { return keys_.size(); }

 private:
  explicit BeaconKeys(std::map<std::string, std::string> keys) : keys_(std::move(keys)) {}
  std::map<std::string, std::string> keys_;
};

// Reads "kid:base64,kid:base64,..." (standard alphabet, padded).
Result<BeaconKeys> ParseBeaconKeys(std::string_view text);

struct DecodedBeacon {
  std::string body;       // still encoded
  std::string signature;  // decoded bytes
  BeaconClaims claims;
};
// Splits and decodes a beacon without checking its signature.
Result<DecodedBeacon> decodeBeacon(std::string_view beacon);

// The 32-byte HMAC-SHA256 of "pdb1." + body under `key`.
std::string beaconMAC(std::string_view key, std::string_view body);

// RFC 3339 date-time text; instants beyond the clock's range saturate.
Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace brenvix::protocoldiag
