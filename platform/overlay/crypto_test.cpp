// The primitives against values computed independently (Python's hashlib),
// and the timestamp layout.
#include "platform/overlay/crypto.h"

#include <gtest/gtest.h>

#include "platform/derp/key.h"
#include "platform/overlay/noise.h"

namespace brenvix::overlay::wg {
namespace {

std::string Hex(Bytes b) {
  return derp::EncodeHex({reinterpret_cast<const char*>(b.data()), b.size()});
}

TEST(Crypto, KnownValues) {
  // The chain of two hashes that starts a handshake: the protocol name alone, then that digest
  // joined with the identifier, which also pins the order of parts.
  const Key c0 = Hash({AsBytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  EXPECT_EQ(Hex(c0), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(Hex(Hash({c0, AsBytes("WireGuard v1 zx2c4 Jason@zx2c4.com")})),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  // A keyed 16-byte digest, not a cut 32-byte one.
  EXPECT_EQ(Hex(MAC(Key{}, AsBytes("abc"))), "25cbc82fd5b1e27b931777d77965336b");
  // Distinct key bytes 0 to 31 make a swapped or skipped byte show up.
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  Key t[3];
  // Three outputs cover both block shapes in KDF: the lone counter byte and the 33-byte block.
  KDF(k, AsBytes("input"), t);
  EXPECT_EQ(Hex(t[0]), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(Hex(t[1]), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(Hex(t[2]), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
}

TEST(Crypto, DiffieHellmanAndAEAD) {
  const Key a = GeneratePrivate(), b = GeneratePrivate();
  // The keys are random, so only the clamped bits can be checked: low three clear, top two 01.
  EXPECT_EQ(a[0] & 7, 0);
  EXPECT_EQ(a[31] & 0xc0, 0x40);
  EXPECT_EQ(DH(a, PublicOf(b)), DH(b, PublicOf(a)));
  // A low-order point gives the zero secret, which is refused.
  EXPECT_FALSE(DH(a, Key{}));

  const std::string sealed = Seal(a, 7, AsBytes("payload"), AsBytes("ad"));
  std::string out;
  EXPECT_TRUE(Open(a, 7, AsBytes(sealed), AsBytes("ad"), out));
  EXPECT_EQ(out, "payload");
  // Each call changes one thing: the counter, the associated data, then the length, where 10 bytes
  // cannot even hold the tag.
  EXPECT_FALSE(Open(a, 8, AsBytes(sealed), AsBytes("ad"), out));
  EXPECT_FALSE(Open(a, 7, AsBytes(sealed), AsBytes("other"), out));
  EXPECT_FALSE(Open(a, 7, AsBytes(sealed).first(10), AsBytes("ad"), out));

  std::array<std::uint8_t, 24> nonce{};
  nonce[0] = 1;
  const std::string x = XSeal(b, nonce, AsBytes("cookie"), {});
  EXPECT_TRUE(XOpen(b, nonce, AsBytes(x), {}, out));
  nonce[0] = 2;
  EXPECT_FALSE(XOpen(b, nonce, AsBytes(x), {}, out));
}

TEST(Timestamp, LayoutOrderAndNext) {
  using std::chrono::nanoseconds;
  // 1,700,000,000 is 0x6553f100, and adding 10 gives 0x6553f10a. 123,456,789 is 0x075bcd15, which
  // keeps only its top byte, 07.
  const TimePoint t(nanoseconds(1'700'000'000'123'456'789));
  const Timestamp ts = Timestamp::At(t);
  // Seconds plus 2^62 + 10, big endian; nanoseconds with the low 24 bits clear.
  EXPECT_EQ(Hex(ts.b), "400000006553f10a" + std::string("07000000"));
  EXPECT_EQ(Timestamp::At(t + nanoseconds(1000)), ts) << "finer than the resolution";
  // One step is 2^24 ns, about 16.8 ms, so 17 ms always reaches a later one.
  EXPECT_LT(ts, Timestamp::At(t + std::chrono::milliseconds(17)));
  EXPECT_LT(ts, ts.Next());
  Timestamp top = ts;
  // Byte 8 is the top nanosecond byte; at 0xff one more step overflows the field.
  top.b[8] = 0xff;
  EXPECT_LT(top, top.Next()) << "the step carries into the seconds";
}

}  // namespace
}  // namespace brenvix::overlay::wg
