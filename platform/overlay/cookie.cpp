/*
 * Writes and checks the two 16-byte macs that end a handshake message. The replying side derives
 * each cookie from one random secret and the source bytes, so it stores nothing per sender. The
 * sending side remembers its last mac1, needs it to open the encrypted reply, and uses the cookie
 * inside for mac2 in later messages.
 */
#include "platform/overlay/cookie.h"

#include <algorithm>

namespace brenvix::overlay::wg {
// Needs at least 32 bytes, since the unsigned subtraction wraps below that. A 148-byte message
// gives 116.
std::size_t Mac1Offset(Bytes msg) { return msg.size() - 2 * sizeof(Mac); }

bool CheckMac1(Bytes msg, const Key& own_mac1_key) {
  const std::size_t at = Mac1Offset(msg);
  const Mac want = MAC(own_mac1_key, msg.first(at));
  return Equal(want, msg.subspan(at, sizeof(Mac)));
}

Mac CookieChecker::CookieFor(Bytes source) const { return MAC(secret_, source); }

bool CookieChecker::CheckMac2(Bytes msg, Bytes source, TimePoint now) const {
  if (!have_secret_ || now - secret_made_ > kCookieRefreshTime) return false;
  const Mac cookie = CookieFor(source);
  const std::size_t at = Mac1Offset(msg) + sizeof(Mac);
  // mac2 also covers mac1, so AddMacs has to write mac1 first.
  const Mac want = MAC(cookie, msg.first(at));
  return Equal(want, msg.subspan(at, sizeof(Mac)));
}

std::string CookieChecker::CreateReply(Bytes msg, Bytes source, TimePoint now) {
  // Same age limit as CheckMac2: a secret is replaced only once its cookies are no longer
  // accepted.
  if (!have_secret_ || now - secret_made_ > kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_made_ = now;
    have_secret_ = true;
  }
  const Mac cookie = CookieFor(source);
  std::string reply(kCookieReplySize, '\0');
  PutU32(reply, 0, kCookieReply);
  PutU32(reply, 4, GetU32(msg, 4));
  auto* nonce = reinterpret_cast<std::uint8_t*>(reply.data() + 8);
  RandomBytes(std::span<std::uint8_t>(nonce, 24));
  // mac1 as associated data ties the reply to this one message; 16 cookie bytes plus the tag fill
  // bytes 32 to 63.
  const std::string sealed =
      XSeal(cookie_key_, Bytes(nonce, 24), cookie, msg.subspan(Mac1Offset(msg), sizeof(Mac)));
  std::copy(sealed.begin(), sealed.end(), reply.begin() + 32);
  return reply;
}

void CookieGenerator::AddMacs(std::string& msg, TimePoint now) {
  const Bytes b = AsBytes(msg);
  const std::size_t at = Mac1Offset(b);
  const Mac mac1 = MAC(mac1_key_, b.first(at));
  std::copy(mac1.begin(), mac1.end(), msg.begin() + static_cast<std::ptrdiff_t>(at));
  last_mac1_ = mac1;
  Mac mac2{};
  // Without a fresh cookie mac2 stays sixteen zero bytes.
  if (cookie_ && now - cookie_at_ < kCookieRefreshTime) {
    mac2 = MAC(*cookie_, b.first(at + sizeof(Mac)));
  }
  std::copy(mac2.begin(), mac2.end(), msg.begin() + static_cast<std::ptrdiff_t>(at + sizeof(Mac)));
}

bool CookieGenerator::ConsumeReply(Bytes reply, TimePoint now) {
  if (reply.size() != kCookieReplySize || !last_mac1_) return false;
  std::string plain;
  if (!XOpen(cookie_key_, reply.subspan(8, 24), reply.subspan(32, 32), *last_mac1_, plain) ||
      plain.size() != sizeof(Mac))
    return false;
  Mac c;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(plain.data()), c.size(), c.begin());
  cookie_ = c;
  cookie_at_ = now;
  return true;
}

}  // namespace brenvix::overlay::wg
