/*
 * Puts OpenSSL's BLAKE2s and libsodium's curve, cipher and random functions behind small
 * fixed-size types. A hash or mac that cannot run ends the process through Die, while failures
 * that depend on a peer's input come back as false or nullopt for the caller to handle. KDF is
 * built on the HMAC wrapper, and both cipher pairs append their tag to the ciphertext.
 */
#include "platform/overlay/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace brenvix::overlay::wg {
namespace {

[[noreturn]] void Die(const char* what) {
  // A primitive that cannot run leaves no safe way on.
  std::fprintf(stderr, "overlay: %s failed\n", what);
  std::abort();
}

// Runs during static initialisation, before main. A result of 1 means libsodium was already set
// up, so only negative values are fatal.
const bool kSodium = [] {
  if (sodium_init() < 0) Die("libsodium initialisation");
  return true;
}();

// The fetch is costly, so it happens once, on the first call; the static's initialisation is
// thread-safe and the pointer is kept for the life of the process.
EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m) Die("BLAKE2SMAC fetch");
    return m;
  }();
  return mac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::array<unsigned char, 12> Nonce(std::uint64_t counter) {
  std::array<unsigned char, 12> n{};
  // Counter 0x0102 puts 02 in n[4] and 01 in n[5]; n[0] to n[3] stay zero.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
  return n;
}

}  // namespace

// Parts are joined without separators or lengths, so {"ab", "c"} and {"a", "bc"} give the same
// hash.
Key Hash(std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) Die("BLAKE2s");
  for (Bytes p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) Die("BLAKE2s");
  }
  Key out;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) Die("BLAKE2s");
  return out;
}

Mac MAC(Bytes key, Bytes data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(Blake2sMac()));
  std::size_t size = 16;
  // The digest length is an input to BLAKE2s, so it must be set at init; cutting a 32-byte digest
  // would give other bytes. The parameter holds a pointer to `size`, which must outlive the init
  // call.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1)
    Die("keyed BLAKE2s");
  Mac out;
  std::size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size())
    Die("keyed BLAKE2s");
  return out;
}

Key HMAC(Bytes key, Bytes data) {
  Key out;
  unsigned int n = 0;
  // The leading :: selects OpenSSL's function; without it the name would mean this wrapper.
  if (!::HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(),
              data.size(), out.data(), &n) ||
      n != out.size())
    Die("HMAC-BLAKE2s");
  return out;
}

// `chaining` and `input` are read only for prk, before any output is written, so out[0] may be the
// same object as the chaining key.
void KDF(const Key& chaining, Bytes input, std::span<Key> out) {
  Key prk = HMAC(chaining, input);
  std::array<std::uint8_t, 33> block{};
  std::size_t len = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first round hashes the single byte 01. Later rounds hash the previous 32-byte output
    // followed by the counter, so T2 is HMAC(prk, T1 || 02).
    block[len] = static_cast<std::uint8_t>(i + 1);
    out[i] = HMAC(prk, Bytes(block.data(), len + 1));
    std::copy(out[i].begin(), out[i].end(), block.begin());
    len = 32;
  }
  Wipe(prk);
  Wipe(std::span<std::uint8_t>(block));
}

Key GeneratePrivate() {
  Key k;
  RandomBytes(k);
  // Clamping clears the low three bits and the top bit and sets the one below it, so k[31] ends
  // between 0x40 and 0x7f.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

Key PublicOf(const Key& priv) {
  Key pub;
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

std::optional<Key> DH(const Key& priv, const Key& pub) {
  Key out;
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) return std::nullopt;
  return out;
}

// A counter must never repeat under one key. Seven plaintext bytes give 23 sealed ones.
std::string Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad) {
  std::string out(plain.size() + kTagSize, '\0');
  unsigned long long n = 0;
  const auto nonce = Nonce(counter);
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n,
                                            plain.data(), plain.size(), ad.data(), ad.size(),
                                            nullptr, nonce.data(), key.data());
  return out;
}

bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::string& out) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid and opens to an empty
  // plaintext. After a failed decryption `out` has been resized but holds nothing usable.
  if (sealed.size() < kTagSize) return false;
  out.resize(sealed.size() - kTagSize);
  unsigned long long n = 0;
  const auto nonce = Nonce(counter);
  return crypto_aead_chacha20poly1305_ietf_decrypt(
             reinterpret_cast<unsigned char*>(out.data()), &n, nullptr, sealed.data(),
             sealed.size(), ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

// Only the nonce's pointer reaches libsodium, so the caller must pass 24 bytes.
std::string XSeal(const Key& key, Bytes nonce24, Bytes plain, Bytes ad) {
  std::string out(plain.size() + kTagSize, '\0');
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n,
                                             plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, nonce24.data(), key.data());
  return out;
}

bool XOpen(const Key& key, Bytes nonce24, Bytes sealed, Bytes ad, std::string& out) {
  if (sealed.size() < kTagSize || nonce24.size() != 24) return false;
  out.resize(sealed.size() - kTagSize);
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             reinterpret_cast<unsigned char*>(out.data()), &n, nullptr, sealed.data(),
             sealed.size(), ad.data(), ad.size(), nonce24.data(), key.data()) == 0;
}

void RandomBytes(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

std::uint32_t RandomIndex() { return randombytes_random(); }

// Unlike a plain memset, this is not optimised away when the buffer is about to die.
void Wipe(std::span<std::uint8_t> b) { sodium_memzero(b.data(), b.size()); }

// A length mismatch returns at once; only the contents are compared in constant time.
bool Equal(Bytes a, Bytes b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brenvix::overlay::wg
