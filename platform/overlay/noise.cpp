/*
 * Runs both ends of the two-message handshake: a HandshakeState goes from an initiation to a
 * response, and DeriveSessionKeys turns its last chaining key into transport keys. Public bytes
 * are mixed into the hash and shared secrets into the chaining key, and both ends must do this in
 * the same order or the next Open fails. Each Seal takes the running hash as associated data, so
 * its tag also covers what was mixed in before it. Nonce 0 can recur because each sealing key
 * comes from a new KDF call and seals one payload.
 */
#include "platform/overlay/noise.h"

#include <algorithm>

namespace brenvix::overlay::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

const Key& InitialChaining() {
  static const Key c = Hash({AsBytes(kConstruction)});
  return c;
}
const Key& InitialHash() {
  static const Key h = Hash({InitialChaining(), AsBytes(kIdentifier)});
  return h;
}

Bytes Sub(Bytes b, std::size_t at, std::size_t n) { return b.subspan(at, n); }

// Overwrites bytes in place and never grows `out`, so the message must already have its full size.
void Put(std::string& out, std::size_t at, Bytes b) {
  std::copy(b.begin(), b.end(), reinterpret_cast<std::uint8_t*>(out.data()) + at);
}

// Reads a whole key's worth of bytes whatever the length of `b`, so callers must pass at least
// that many.
Key ToKey(Bytes b) {
  Key k{};
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

void Mix(Key& hash, Bytes data) { hash = Hash({hash, data}); }

Key KDF1(const Key& c, Bytes in) {
  Key out[1];
  KDF(c, in, out);
  return out[0];
}

// The response's share of the chain, the same on both sides: the
// responder's ephemeral key, its two exchanges and the pre-shared key.
bool MixResponse(HandshakeState& s, const Key& eph, std::optional<Key> ee, std::optional<Key> se,
                 const Key& psk, Key& key) {
  Mix(s.hash, eph);
  s.chaining = KDF1(s.chaining, eph);
  // A missing value means an exchange failed. The hash and chaining key have already moved by now,
  // so both callers pass a copy of their state and store it only after success.
  if (!ee || !se) return false;
  s.chaining = KDF1(s.chaining, *ee);
  s.chaining = KDF1(s.chaining, *se);
  Wipe(*ee);
  Wipe(*se);
  Key ctk[3];
  // The three outputs are the next chaining key, a value for the hash and the key of the empty
  // payload. A different pre-shared key therefore changes both the key and the associated data of
  // the response's tag.
  KDF(s.chaining, psk, ctk);
  s.chaining = ctk[0];
  Mix(s.hash, ctk[1]);
  key = ctk[2];
  Wipe(ctk[2]);
  return true;
}

}  // namespace

// Little endian: starting at the highest byte, each round shifts the earlier ones up, so bytes 01
// 02 00 00 give 0x0201 = 513. The caller must make sure that four bytes exist at `at`.
std::uint32_t GetU32(Bytes b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
std::uint64_t GetU64(Bytes b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
void PutU32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}
void PutU64(std::string& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

Timestamp Timestamp::At(TimePoint t) {
  const auto since = t.time_since_epoch();
  // Floor, not truncation, keeps the remainder below from being negative for a time before the
  // epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const std::uint64_t s = 0x400000000000000aull + static_cast<std::uint64_t>(secs.count());
  // Clearing 24 bits leaves steps of about 16.8 ms: 0x12345678 becomes 0x12000000. Two calls
  // within one step give equal timestamps.
  const std::uint32_t ns = static_cast<std::uint32_t>((since - secs).count()) & ~0xffffffu;
  Timestamp out;
  for (int i = 0; i < 8; ++i) out.b[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out.b[8 + i] = static_cast<std::uint8_t>(ns >> (24 - 8 * i));
  return out;
}

Timestamp Timestamp::Next() const {
  Timestamp out = *this;
  // One step of the whitened resolution is 2^24 ns: byte 8 of the nanoseconds.
  for (int i = 8; i >= 0; --i) {
    // Stops at the first byte that does not wrap. With 0xff in byte 8, that byte becomes 0 and
    // byte 7 takes the carry; bytes 9 to 11 stay as they are.
    if (++out.b[i] != 0) break;
  }
  return out;
}

Identity Identity::From(const Key& priv) {
  Identity id;
  id.priv = priv;
  id.pub = PublicOf(priv);
  // Must stay the same derivation as in Mac1KeyFor, which a sender uses when it has just the
  // public key.
  id.mac1_key = Hash({AsBytes(kLabelMac1), id.pub});
  id.cookie_key = Hash({AsBytes(kLabelCookie), id.pub});
  return id;
}

Key Mac1KeyFor(const Key& pub) { return Hash({AsBytes(kLabelMac1), pub}); }
Key CookieKeyFor(const Key& pub) { return Hash({AsBytes(kLabelCookie), pub}); }

void HandshakeState::Wipe() {
  // The qualifier is needed because the member Wipe hides the namespace function. The two indices
  // are left in place.
  wg::Wipe(chaining);
  wg::Wipe(hash);
  wg::Wipe(ephemeral_priv);
  wg::Wipe(remote_ephemeral);
}

std::optional<std::string> CreateInitiation(const Identity& self, const Key& peer_pub,
                                            const Timestamp& ts, std::uint32_t local_index,
                                            HandshakeState& hs) {
  HandshakeState s;
  s.chaining = InitialChaining();
  s.hash = InitialHash();
  // The recipient's key goes in first, so a responder with another static key computes a different
  // hash and cannot open the message.
  Mix(s.hash, peer_pub);
  s.ephemeral_priv = GeneratePrivate();
  const Key eph = PublicOf(s.ephemeral_priv);
  s.chaining = KDF1(s.chaining, eph);
  Mix(s.hash, eph);
  Key ck[2];
  auto es = DH(s.ephemeral_priv, peer_pub);
  if (!es) return std::nullopt;
  KDF(s.chaining, *es, ck);
  s.chaining = ck[0];
  const std::string sealed_static = Seal(ck[1], 0, self.pub, s.hash);
  // The ciphertext is mixed in, not the key it holds, and only after sealing: the receiver has to
  // open it under the hash as it stood before.
  Mix(s.hash, AsBytes(sealed_static));
  auto ss = DH(self.priv, peer_pub);
  if (!ss) return std::nullopt;
  KDF(s.chaining, *ss, ck);
  s.chaining = ck[0];
  const std::string sealed_ts = Seal(ck[1], 0, ts.b, s.hash);
  Mix(s.hash, AsBytes(sealed_ts));
  Wipe(*es);
  Wipe(*ss);
  Wipe(ck[1]);
  s.local_index = local_index;

  // The fields end at 88 + 28 = 116, which leaves the last 32 bytes zero for the macs.
  std::string msg(kInitiationSize, '\0');
  PutU32(msg, 0, kInitiation);
  PutU32(msg, 4, local_index);
  Put(msg, 8, eph);
  Put(msg, 40, AsBytes(sealed_static));
  Put(msg, 88, AsBytes(sealed_ts));
  hs = s;
  s.Wipe();
  return msg;
}

std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& self, Bytes msg) {
  // The fixed offsets below rely on this exact size.
  if (msg.size() != kInitiationSize) return std::nullopt;
  ConsumedInitiation out;
  HandshakeState& s = out.hs;
  const Key eph = ToKey(Sub(msg, 8, 32));
  s.chaining = InitialChaining();
  s.hash = InitialHash();
  Mix(s.hash, self.pub);
  s.chaining = KDF1(s.chaining, eph);
  Mix(s.hash, eph);
  Key ck[2];
  auto es = DH(self.priv, eph);
  if (!es) return std::nullopt;
  KDF(s.chaining, *es, ck);
  Wipe(*es);
  s.chaining = ck[0];
  std::string plain;
  if (!Open(ck[1], 0, Sub(msg, 40, 48), s.hash, plain)) return std::nullopt;
  out.peer_static = ToKey(AsBytes(plain));
  Mix(s.hash, Sub(msg, 40, 48));
  // Until now the static key is only a claim. The timestamp opens only if the sender derived the
  // same static-static secret.
  auto ss = DH(self.priv, out.peer_static);
  if (!ss) return std::nullopt;
  KDF(s.chaining, *ss, ck);
  Wipe(*ss);
  s.chaining = ck[0];
  if (!Open(ck[1], 0, Sub(msg, 88, 28), s.hash, plain)) return std::nullopt;
  Wipe(ck[1]);
  std::copy_n(plain.begin(), 12, out.timestamp.b.begin());
  Mix(s.hash, Sub(msg, 88, 28));
  s.remote_ephemeral = eph;
  s.remote_index = GetU32(msg, 4);
  return out;
}

std::optional<std::string> CreateResponse(HandshakeState& hs, const Key& peer_static,
                                          const Key& psk, std::uint32_t local_index) {
  HandshakeState s = hs;
  Key eph_priv = GeneratePrivate();
  const Key eph = PublicOf(eph_priv);
  auto ee = DH(eph_priv, s.remote_ephemeral);
  // The initiator reaches the same secret from the other halves, its static private key and this
  // ephemeral public key.
  auto se = DH(eph_priv, peer_static);
  Wipe(eph_priv);
  Key k;
  if (!MixResponse(s, eph, ee, se, psk, k)) return std::nullopt;
  // Sealing nothing yields just the 16-byte tag, which shows the initiator that both chains agree.
  const std::string empty = Seal(k, 0, {}, s.hash);
  Mix(s.hash, AsBytes(empty));
  Wipe(k);
  s.local_index = local_index;

  std::string msg(kResponseSize, '\0');
  PutU32(msg, 0, kResponse);
  PutU32(msg, 4, local_index);
  PutU32(msg, 8, s.remote_index);
  Put(msg, 12, eph);
  Put(msg, 44, AsBytes(empty));
  hs = s;
  s.Wipe();
  return msg;
}

bool ConsumeResponse(HandshakeState& hs, const Identity& self, const Key& psk, Bytes msg) {
  if (msg.size() != kResponseSize) return false;
  // Working on a copy leaves `hs` as it was after a bad response, so a later valid one can still
  // complete the handshake.
  HandshakeState s = hs;
  const Key eph = ToKey(Sub(msg, 12, 32));
  Key k;
  if (!MixResponse(s, eph, DH(s.ephemeral_priv, eph), DH(self.priv, eph), psk, k)) return false;
  std::string plain;
  const bool ok = Open(k, 0, Sub(msg, 44, 16), s.hash, plain);
  Wipe(k);
  if (!ok) {
    s.Wipe();
    return false;
  }
  Mix(s.hash, Sub(msg, 44, 16));
  s.remote_index = GetU32(msg, 4);
  hs = s;
  s.Wipe();
  return true;
}

SessionKeys DeriveSessionKeys(HandshakeState& hs, bool initiator) {
  Key t[2];
  KDF(hs.chaining, {}, t);
  SessionKeys k;
  // The first key carries initiator to responder traffic, so the two ends must pass opposite
  // values of `initiator`. The state is wiped below, so this can be done once per handshake.
  k.send = initiator ? t[0] : t[1];
  k.recv = initiator ? t[1] : t[0];
  Wipe(t[0]);
  Wipe(t[1]);
  hs.Wipe();
  return k;
}

}  // namespace brenvix::overlay::wg
