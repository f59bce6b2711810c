/*
 * Performs the cryptographic steps of JWE on OpenSSL: it seals and opens content, and it wraps,
 * encrypts or derives the keys for that. A sender draws a content key and IV of the sizes CekBytes
 * and IvBytes give, protects the key by RSA-OAEP or AES key wrap, and passes key and IV to
 * SealContent; a recipient recovers the key and calls OpenContent. For ECDH, EcdhSharedSecret
 * feeds ConcatKdf, whose output serves as the key. The functions keep no state between calls, and
 * unsuitable input when opening comes back as one uniform decryption error.
 */
#include "platform/jose/jwa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>

#include "platform/jose/ossl.h"
#include "platform/jose/status.h"

namespace brenvix::jose::jwa {

namespace {

Error JweError(JoseStatus s, std::string_view what) {
  return MakeError(s, fmt::format("jwe: {}", what));
}
// Puts OpenSSL's pending errors into the message, so call it straight after the failing call,
// before other OpenSSL work.
Error Crypto() { return JweError(JoseStatus::kCryptoFailure, ossl::TakeErrors()); }
// Takes the pending OpenSSL errors and drops them, then returns one fixed status and text. A
// caller thus cannot tell a bad tag from bad padding or a wrong size; keep it that way when adding
// checks.
Error DecryptFailed() {
  ossl::TakeErrors();
  return JweError(JoseStatus::kJweDecryptionFailed, "failed to decrypt");
}

// The result is not zero-terminated, so the view's size has to go along with it.
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool IsGcm(ContentEncryption e) {
  return e == ContentEncryption::kA128Gcm || e == ContentEncryption::kA192Gcm ||
         e == ContentEncryption::kA256Gcm;
}

// Chosen by the key's length, which SealContent and OpenContent have already compared with
// CekBytes.
const EVP_CIPHER* GcmCipher(std::size_t key_bytes) {
  switch (key_bytes) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
  }
  return nullptr;
}

// Takes the size of the encryption half, not of the whole content key: 16 for a 32-byte key, 24
// for 48, 32 for 64.
const EVP_CIPHER* CbcCipher(std::size_t key_bytes) {
  switch (key_bytes) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
  }
  return nullptr;
}

// The default stands for A256CBC-HS512; GCM does not get here, since CbcTag is called on the CBC
// paths only.
const char* HmacDigest(ContentEncryption e) {
  switch (e) {
    case ContentEncryption::kA128CbcHs256:
      return "SHA256";
    case ContentEncryption::kA192CbcHs384:
      return "SHA384";
    default:
      return "SHA512";
  }
}

// The CBC-HS tag: HMAC(MAC_KEY, AAD || IV || C || AL), first half.
Result<std::string> CbcTag(ContentEncryption enc, const unsigned char* mac_key, std::size_t half,
                           std::string_view aad, std::string_view iv, std::string_view ciphertext) {
  // A failed fetch leaves the context null, which the condition below catches before it is used.
  ossl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  ossl::MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // OpenSSL's parameter takes a non-const char pointer, hence a local copy of the name. The buffer
  // has to live until EVP_MAC_init has read it.
  char digest[16];
  std::strncpy(digest, HmacDigest(enc), sizeof digest - 1);
  digest[sizeof digest - 1] = '\0';
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // AL is the length of the AAD in bits as eight big-endian bytes: 20 bytes of AAD give 160, so
  // seven zero bytes and then 0xa0.
  std::uint64_t al_bits = static_cast<std::uint64_t>(aad.size()) * 8;
  unsigned char al[8];
  for (int i = 0; i < 8; ++i) al[i] = static_cast<unsigned char>(al_bits >> (56 - 8 * i));
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t out_len = 0;
  // The order of the updates is part of the format; a change would break every exchange with other
  // implementations. `half` is both the MAC key's length and the tag's, 16, 24 or 32 bytes, and
  // the digest is twice as long.
  if (!ctx || EVP_MAC_init(ctx.get(), mac_key, half, params) != 1 ||
      EVP_MAC_update(ctx.get(), U(aad), aad.size()) != 1 ||
      EVP_MAC_update(ctx.get(), U(iv), iv.size()) != 1 ||
      EVP_MAC_update(ctx.get(), U(ciphertext), ciphertext.size()) != 1 ||
      EVP_MAC_update(ctx.get(), al, sizeof al) != 1 ||
      EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) != 1 || out_len < half) {
    return Fail(Crypto());
  }
  return std::string(reinterpret_cast<const char*>(out), half);
}

}  // namespace

// The CBC-HS sizes count two keys in one, a MAC key and an encryption key of equal length, so
// A128CBC-HS256 needs 32 bytes for AES-128.
std::size_t CekBytes(ContentEncryption enc) {
  switch (enc) {
    case ContentEncryption::kA128Gcm:
      return 16;
    case ContentEncryption::kA192Gcm:
      return 24;
    case ContentEncryption::kA256Gcm:
      return 32;
    case ContentEncryption::kA128CbcHs256:
      return 32;
    case ContentEncryption::kA192CbcHs384:
      return 48;
    case ContentEncryption::kA256CbcHs512:
      return 64;
  }
  return 0;
}

// 12 bytes is OpenSSL's default IV length for GCM, so no call sets it; 16 is the AES block that
// CBC needs.
std::size_t IvBytes(ContentEncryption enc) { return IsGcm(enc) ? 12 : 16; }

// Returns ciphertext and tag separately. The IV is taken as given and only its size is checked:
// the caller must never repeat one under the same key, which for GCM would break both secrecy and
// authentication.
Result<Sealed> SealContent(ContentEncryption enc, const SecureBytes& cek, std::string_view iv,
                           std::string_view aad, std::string_view plaintext) {
  if (cek.size() != CekBytes(enc) || iv.size() != IvBytes(enc)) {
    return Fail(JweError(JoseStatus::kCryptoFailure, "content key or IV of the wrong size"));
  }
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Crypto());
  Sealed out;
  // Room for CBC padding, which adds 1 to 16 bytes: 5 bytes become 16, and 32 become 48. GCM adds
  // nothing, and both paths trim to the real length.
  out.ciphertext.resize(plaintext.size() + 16);
  int len = 0;
  int total = 0;
  auto* ct = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  if (IsGcm(enc)) {
    // A null output pointer marks the data as AAD, which has to go in before the plaintext.
    if (EVP_EncryptInit_ex2(ctx.get(), GcmCipher(cek.size()), cek.data(), U(iv), nullptr) != 1 ||
        (!aad.empty() &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), ct, &len, U(plaintext), static_cast<int>(plaintext.size())) !=
            1) {
      return Fail(Crypto());
    }
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1) return Fail(Crypto());
    total += len;
    out.ciphertext.resize(static_cast<std::size_t>(total));
    out.tag.resize(16);
    // The tag exists only once EVP_EncryptFinal_ex has run.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1)
      return Fail(Crypto());
    return out;
  }
  // The first half of the key authenticates and the second encrypts; OpenContent splits it the
  // same way.
  std::size_t half = cek.size() / 2;
  if (EVP_EncryptInit_ex2(ctx.get(), CbcCipher(half), cek.data() + half, U(iv), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, U(plaintext), static_cast<int>(plaintext.size())) !=
          1) {
    return Fail(Crypto());
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1) return Fail(Crypto());
  total += len;
  out.ciphertext.resize(static_cast<std::size_t>(total));
  // Computed over the padded ciphertext, so it has to follow the resize that drops the spare
  // bytes.
  auto tag = CbcTag(enc, cek.data(), half, aad, iv, out.ciphertext);
  if (!tag) return Fail(tag.error());
  out.tag = std::move(*tag);
  return out;
}

// Returns plaintext only after the tag has been checked. The GCM path leaves that to OpenSSL's
// final step, while the CBC path compares the tag itself before it decrypts.
Result<SecureBytes> OpenContent(ContentEncryption enc, const SecureBytes& cek, std::string_view iv,
                                std::string_view aad, std::string_view ciphertext,
                                std::string_view tag) {
  // Key and IV may come from a received message here, so a wrong size counts as a failed
  // decryption, unlike in SealContent.
  if (cek.size() != CekBytes(enc) || iv.size() != IvBytes(enc)) return Fail(DecryptFailed());
  // OpenSSL takes these lengths as int. The bound keeps the casts below exact and leaves room for
  // an extra block in the output count.
  if (ciphertext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 32) ||
      aad.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail(DecryptFailed());
  }
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Crypto());
  SecureBytes out(ciphertext.size() + 16);
  int len = 0;
  int total = 0;
  if (IsGcm(enc)) {
    // Keeps the 16-byte copy below within the tag, and refuses truncated tags.
    if (tag.size() != 16) return Fail(DecryptFailed());
    std::array<unsigned char, 16> t{};
    std::memcpy(t.data(), tag.data(), 16);
    if (EVP_DecryptInit_ex2(ctx.get(), GcmCipher(cek.size()), cek.data(), U(iv), nullptr) != 1 ||
        (!aad.empty() &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, U(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, t.data()) != 1) {
      return Fail(DecryptFailed());
    }
    total = len;
    // This is where GCM checks the tag, so the tag must be set before. Until it succeeds, the
    // bytes in `out` are unauthenticated and must not be returned.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return Fail(DecryptFailed());
    total += len;
    out.resize(static_cast<std::size_t>(total));
    return out;
  }
  std::size_t half = cek.size() / 2;
  // Authenticate before decrypting, in constant time.
  auto expected = CbcTag(enc, cek.data(), half, aad, iv, ciphertext);
  if (!expected) return Fail(expected.error());
  // The size test comes first because the comparison reads `half` bytes from both sides.
  if (tag.size() != half || CRYPTO_memcmp(expected->data(), tag.data(), half) != 0) {
    return Fail(DecryptFailed());
  }
  if (EVP_DecryptInit_ex2(ctx.get(), CbcCipher(half), cek.data() + half, U(iv), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, U(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1) {
    return Fail(DecryptFailed());
  }
  total = len;
  // Removes the padding. A ciphertext that is not a whole number of blocks, say 10 bytes, fails
  // here even with a matching tag.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return Fail(DecryptFailed());
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

// The first encrypt call, with no output buffer, only asks for the size. OAEP hash and MGF1 hash
// are both set to SHA-256 and must match RsaOaep256Decrypt. With a 2048-bit key the output is 256
// bytes and the input may be up to 190, well above the largest content key of 64.
Result<std::string> RsaOaep256Encrypt(EVP_PKEY* pub, const SecureBytes& cek) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, cek.data(), cek.size()) != 1) {
    return Fail(Crypto());
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, cek.data(),
                       cek.size()) != 1) {
    return Fail(Crypto());
  }
  out.resize(len);
  return out;
}

Result<SecureBytes> RsaOaep256Decrypt(EVP_PKEY* priv, std::string_view encrypted_key) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, U(encrypted_key), encrypted_key.size()) != 1) {
    return Fail(DecryptFailed());
  }
  SecureBytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, U(encrypted_key), encrypted_key.size()) != 1) {
    return Fail(DecryptFailed());
  }
  // The size query gives an upper bound, such as 256 for a 2048-bit key, and the second call sets
  // the real length, perhaps 32. Whether that suits the content algorithm is checked in
  // OpenContent.
  out.resize(len);
  return out;
}

namespace {
// Null for any other size, which both wrap functions test before they create a context.
const EVP_CIPHER* WrapCipher(std::size_t kek_bytes) {
  switch (kek_bytes) {
    case 16:
      return EVP_aes_128_wrap();
    case 24:
      return EVP_aes_192_wrap();
    case 32:
      return EVP_aes_256_wrap();
  }
  return nullptr;
}
}  // namespace

Result<std::string> AesKeyWrap(const SecureBytes& kek, const SecureBytes& cek) {
  const EVP_CIPHER* cipher = WrapCipher(kek.size());
  // AES key wrap works on 8-byte units and needs at least two of them.
  if (cipher == nullptr || cek.size() < 16 || cek.size() % 8 != 0) {
    return Fail(JweError(JoseStatus::kCryptoFailure, "key wrap of the wrong size"));
  }
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Crypto());
  // OpenSSL's wrap modes are opt-in through this flag, so it is set before the init call.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Wrapping adds one 8-byte integrity block: a 32-byte key becomes 40 bytes.
  std::string out(cek.size() + 8, '\0');
  int len = 0;
  int fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The null IV selects the standard initial value, which AesKeyUnwrap relies on to detect a wrong
  // key or altered bytes.
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, kek.data(), nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, cek.data(), static_cast<int>(cek.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    return Fail(Crypto());
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

Result<SecureBytes> AesKeyUnwrap(const SecureBytes& kek, std::string_view wrapped) {
  const EVP_CIPHER* cipher = WrapCipher(kek.size());
  // The least is a 16-byte key plus the 8-byte block. The upper limit is far above the 72 bytes
  // that the largest content key takes, and it bounds the allocation for received input.
  if (cipher == nullptr || wrapped.size() < 24 || wrapped.size() % 8 != 0 ||
      wrapped.size() > 1024) {
    return Fail(DecryptFailed());
  }
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Crypto());
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  SecureBytes out(wrapped.size());
  int len = 0;
  int fin = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, kek.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, U(wrapped),
                        static_cast<int>(wrapped.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    return Fail(DecryptFailed());
  }
  // The result is 8 bytes shorter than the input, as the integrity block is checked and dropped.
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

// Both keys must be on the same curve, or setting the peer fails. The result is the raw shared
// value, 66 bytes for P-521, meant as input to ConcatKdf and not as a key.
Result<SecureBytes> EcdhSharedSecret(EVP_PKEY* priv, EVP_PKEY* peer) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Fail(DecryptFailed());
  }
  SecureBytes z(len);
  if (EVP_PKEY_derive(ctx.get(), z.data(), &len) != 1) return Fail(DecryptFailed());
  z.resize(len);
  return z;
}

SecureBytes ConcatKdf(const SecureBytes& z, std::size_t key_bytes, std::string_view algorithm_id,
                      std::string_view apu, std::string_view apv) {
  auto be32 = [](std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // OtherInfo = AlgorithmID || PartyUInfo || PartyVInfo || SuppPubInfo, each
  // variable part prefixed by its 32-bit length.
  std::string other;
  // Lengths are written even when zero, so an empty apu or apv still adds four zero bytes, and
  // bytes cannot move from one field to the next unnoticed.
  be32(other, static_cast<std::uint32_t>(algorithm_id.size()));
  other.append(algorithm_id);
  be32(other, static_cast<std::uint32_t>(apu.size()));
  other.append(apu);
  be32(other, static_cast<std::uint32_t>(apv.size()));
  other.append(apv);
  // SuppPubInfo is the key length in bits: 32 bytes give 256, written as 00 00 01 00.
  be32(other, static_cast<std::uint32_t>(key_bytes * 8));
  SecureBytes out;
  // The loop overshoots by at most 31 bytes, so the buffer never grows and no copy of key material
  // is left in a freed block.
  out.reserve(key_bytes + 32);
  // Each round appends SHA-256(counter || z || other), with the counter starting at 1. A 48-byte
  // key takes two rounds, 64 bytes, and is cut to 48; a 16-byte key takes one.
  for (std::uint32_t counter = 1; out.size() < key_bytes; ++counter) {
    std::string c;
    be32(c, counter);
    std::array<unsigned char, 32> h{};
    ossl::MdCtx md(EVP_MD_CTX_new());
    unsigned int hl = 0;
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(md.get(), c.data(), c.size());
    EVP_DigestUpdate(md.get(), z.data(), z.size());
    EVP_DigestUpdate(md.get(), other.data(), other.size());
    EVP_DigestFinal_ex(md.get(), h.data(), &hl);
    out.insert(out.end(), h.begin(), h.end());
    // The digest is key material, so its stack copy is cleared in each round.
    SecureWipe(h.data(), h.size());
  }
  out.resize(key_bytes);
  return out;
}

// For fresh content keys and IVs. When the generator fails the buffer is dropped and an error
// returned, so unfilled bytes never pass as random.
Result<SecureBytes> RandomBytes(std::size_t n) {
  SecureBytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail(Crypto());
  return out;
}

}  // namespace brenvix::jose::jwa
