// The keyed-once HMAC-SHA3-256 against OpenSSL's own HMAC for keys of every
// length around SHA3-256's block of 136 bytes and messages from empty to
// long, from many threads and hashers at once.
#include "token-issuer/authenticator/apikey/secret_hash.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brenvix::authenticator::apikey {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + seed * 7 + 3);
  return b;
}

Bytes OpenSslHmac(const Bytes& key, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_NE(HMAC(EVP_sha3_256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                 out, &n),
            nullptr);
  return Bytes(out, out + n);
}

Bytes Ours(const SecretHasher& h, const Bytes& data) {
  auto got = h.Hash(data);
  EXPECT_TRUE(got.has_value());
  return got ? Bytes(got->begin(), got->end()) : Bytes();
}

TEST(SecretHasher, MatchesOpenSslHmacForEveryKeyLengthAroundTheBlock) {
  const std::size_t message_lengths[] = {0, 1, 31, 32, 33, 135, 136, 137, 272, 1000, 100000};
  for (std::size_t key_len = 1; key_len <= 300; ++key_len) {
    const Bytes key = Pattern(key_len, static_cast<unsigned>(key_len));
    auto h = SecretHasher::New(key);
    ASSERT_NE(h, nullptr) << key_len;
    for (std::size_t len : message_lengths) {
      // Long messages for the lengths around the block only: they test the
      // update, not the key.
      if (len > 1000 && (key_len < 134 || key_len > 138)) continue;
      const Bytes data = Pattern(len, 1);
      EXPECT_EQ(Ours(*h, data), OpenSslHmac(key, data)) << "key " << key_len << ", data " << len;
    }
  }
  // Keys far past the block are hashed first, like any longer one.
  for (std::size_t key_len : {1000u, 65536u}) {
    const Bytes key = Pattern(key_len, 9);
    EXPECT_EQ(Ours(*SecretHasher::New(key), Pattern(32, 2)), OpenSslHmac(key, Pattern(32, 2)));
  }
}

TEST(SecretHasher, KeysThatDifferGiveOtherHashes) {
  const Bytes secret = Pattern(32, 5);
  const Bytes key = Pattern(32, 6);
  Bytes last_changed = key, longer = key;
  last_changed.back() ^= 1;
  longer.push_back(0);  // a trailing zero is not the same key as none
  const Bytes ours = Ours(*SecretHasher::New(key), secret);
  EXPECT_NE(Ours(*SecretHasher::New(last_changed), secret), ours);
  EXPECT_EQ(Ours(*SecretHasher::New(longer), secret), OpenSslHmac(longer, secret));
  EXPECT_EQ(SecretHasher::New({}), nullptr);
}

TEST(SecretHasher, HashersComeAndGoWhileThreadsHash) {
  // Each thread hashes with hashers made and dropped in turn, and with two
  // shared by all, so that a thread's context goes from one key to another
  // and outlives the hashers it copied from.
  const Bytes shared_keys[] = {Pattern(16, 1), Pattern(200, 2)};
  const auto a = SecretHasher::New(shared_keys[0]);
  const auto b = SecretHasher::New(shared_keys[1]);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned n = 0; n < 40; ++n) {
        const Bytes data = Pattern(n * 7, t);
        const Bytes own_key = Pattern(1 + (t * 41 + n) % 160, t + n);
        if (Ours(*SecretHasher::New(own_key), data) != OpenSslHmac(own_key, data)) ++wrong;
        if (Ours(*a, data) != OpenSslHmac(shared_keys[0], data)) ++wrong;
        if (Ours(*b, data) != OpenSslHmac(shared_keys[1], data)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace brenvix::authenticator::apikey
