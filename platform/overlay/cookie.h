// The two macs at the end of handshake messages, and cookies: a node under
// load answers a handshake with a cookie bound to the sender's address, and
// takes only handshakes whose second mac proves they hold that cookie.
#pragma once

#include <optional>
#include <string>

#include "platform/core/clock.h"
#include "platform/overlay/crypto.h"
#include "platform/overlay/noise.h"

namespace brenvix::overlay::wg {

inline constexpr Duration kCookieRefreshTime = std::chrono::seconds(120);

// Offsets of mac1 in the two handshake messages; mac2 follows it.
std::size_t Mac1Offset(Bytes msg);

bool CheckMac1(Bytes msg, const Key& own_mac1_key);

// Responder side: the secret behind cookies, replaced every two minutes.
class CookieChecker {
 public:
  explicit CookieChecker(const Identity& self) : cookie_key_(self.cookie_key) {}
  // Whether mac2 is valid for a cookie made for `source` within the last
  // two minutes.
  bool CheckMac2(Bytes msg, Bytes source, TimePoint now) const;
  // The cookie reply (64 bytes) to a handshake message refused under load.
  std::string CreateReply(Bytes msg, Bytes source, TimePoint now);

 private:
  Mac CookieFor(Bytes source) const;
  Key cookie_key_;
  Key secret_{};
  TimePoint secret_made_{};
  bool have_secret_ = false;
};

// Initiator side, one per peer: fills in both macs, and keeps the cookie a
// peer sent until it is two minutes old.
class CookieGenerator {
 public:
  explicit CookieGenerator(const Key& peer_pub)
      : mac1_key_(Mac1KeyFor(peer_pub)), cookie_key_(CookieKeyFor(peer_pub)) {}
  void AddMacs(std::string& msg, TimePoint now);
  // Takes a cookie reply to the last message this side sent; false when it
  // does not decrypt.
  bool ConsumeReply(Bytes reply, TimePoint now);

 private:
  Key mac1_key_;
  Key cookie_key_;
  std::optional<Mac> last_mac1_;
  std::optional<Mac> cookie_;
  TimePoint cookie_at_{};
};

}  // namespace brenvix::overlay::wg
