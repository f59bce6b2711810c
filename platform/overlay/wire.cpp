/*
 * Derives one symmetric key for a pair of nodes and seals or opens messages with it. Both ends
 * reach the same key on their own, so nothing but sealed packets has to travel. Opening mirrors
 * sealing byte for byte, and the message fields are read only after the box has authenticated. Of
 * these functions only PairKey initialises libsodium, and the other two take a key such as it
 * returns.
 */
#include "platform/overlay/wire.h"

#include <sodium.h>

#include <algorithm>

namespace brenvix::overlay {
namespace {

constexpr std::string_view kTag = "OVL1";
// One byte of type, four of stream and four of seq.
constexpr std::size_t kHeader = 9;

void Put32(std::string& out, std::uint32_t v) {
  // Highest byte first: 0x01020304 is appended as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}
std::uint32_t Get32(std::string_view p) {
  std::uint32_t v = 0;
  // Without the cast a byte of 0x80 or more could sign-extend and overwrite the bits already
  // gathered.
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::optional<KeyBytes> PairKey(const NodePrivate& self, const NodePublic& peer,
                                const PresharedKey& psk) {
  if (sodium_init() < 0) return std::nullopt;
  KeyBytes shared;
  if (crypto_scalarmult(shared.data(), self.bytes().data(), peer.bytes().data()) != 0)
    return std::nullopt;
  // Both ends hash the same bytes: the shared secret, then the two public
  // keys in a fixed order.
  const NodePublic own = self.Public();
  // Each end calls itself `own`, so hashing in that order would give two different keys. Sorting
  // makes the input the same on both sides.
  const NodePublic& lo = std::min(own, peer);
  const NodePublic& hi = std::max(own, peer);
  crypto_generichash_state st;
  // The pre-shared key goes in as the hash's key. Ends that hold different ones derive different
  // pair keys, and their messages do not authenticate.
  crypto_generichash_init(&st, psk.bytes().data(), psk.bytes().size(), 32);
  crypto_generichash_update(&st, shared.data(), shared.size());
  crypto_generichash_update(&st, lo.bytes().data(), 32);
  crypto_generichash_update(&st, hi.bytes().data(), 32);
  KeyBytes key;
  crypto_generichash_final(&st, key.data(), key.size());
  sodium_memzero(shared.data(), shared.size());
  return key;
}

std::string SealMessage(const Message& m, const KeyBytes& key) {
  std::string plain;
  plain.reserve(kHeader + m.body.size());
  plain += static_cast<char>(m.type);
  Put32(plain, m.stream);
  Put32(plain, m.seq);
  plain += m.body;
  // 4 bytes of tag, 24 of nonce and 16 of authenticator come before the sealed text, so an empty
  // body makes a packet of 53 bytes.
  std::string out(kTag.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                      plain.size(),
                  '\0');
  std::copy(kTag.begin(), kTag.end(), out.begin());
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kTag.size());
  // Each message needs a fresh nonce under the same key. At 24 bytes random ones do not collide in
  // practice, so no counter is kept.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key.data());
  sodium_memzero(plain.data(), plain.size());
  return out;
}

Result<Message> OpenMessage(std::string_view packet, const KeyBytes& key) {
  const std::size_t overhead =
      kTag.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // The length check also keeps the subtraction below from wrapping and leaves at least the nine
  // header bytes in `plain`, so the fixed offsets further down stay in bounds.
  if (packet.size() < overhead + kHeader || !packet.starts_with(kTag))
    return Failf("overlay: not an overlay message");
  const auto* nonce = reinterpret_cast<const unsigned char*>(packet.data() + kTag.size());
  std::string plain(packet.size() - overhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 nonce + crypto_secretbox_NONCEBYTES,
                                 packet.size() - kTag.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 key.data()) != 0)
    return Failf("overlay: message does not authenticate");
  Message m;
  m.type = static_cast<MsgType>(plain[0]);
  m.stream = Get32(std::string_view(plain).substr(1));
  m.seq = Get32(std::string_view(plain).substr(5));
  m.body = plain.substr(kHeader);
  return m;
}

}  // namespace brenvix::overlay
