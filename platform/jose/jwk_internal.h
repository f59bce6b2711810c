// What a Jwk holds, for the other parts of platform/jose.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/jose/jwk.h"
#include "platform/jose/secure_bytes.h"

namespace brenvix::jose::internal {

// The EVP verification contexts of one key (RSA-PSS), one per signature
// algorithm, made on first use: making one looks the algorithms up under
// OpenSSL's process-wide locks, which threads verifying at once would
// contend for on every token. They are only read after that (each thread
// verifies with a copy of its own, see verify_context.h). A copy of the
// key's data starts with none of its own.
class VerifyContexts {
 public:
  static constexpr std::size_t kSlots = 16;
  VerifyContexts() = default;
  VerifyContexts(const VerifyContexts&) {}
  VerifyContexts& operator=(const VerifyContexts&) {
    Clear();
    return *this;
  }
  ~VerifyContexts() { Clear(); }

  // The context of `slot`, made by `make` (an owned context, or null on
  // failure) when there is none yet.
  template <typename Make>
  const EVP_PKEY_CTX* Get(std::size_t slot, Make&& make) const {
    EVP_PKEY_CTX* held = slots_[slot].load(std::memory_order_acquire);
    if (held != nullptr) return held;
    EVP_PKEY_CTX* made = make();
    if (made == nullptr) return nullptr;
    if (slots_[slot].compare_exchange_strong(held, made, std::memory_order_acq_rel)) return made;
    EVP_PKEY_CTX_free(made);  // another thread made one first
    return held;
  }

 private:
  void Clear() {
    for (auto& s : slots_) EVP_PKEY_CTX_free(s.exchange(nullptr));
  }
  mutable std::array<std::atomic<EVP_PKEY_CTX*>, kSlots> slots_{};
};

struct JwkData {
  KeyType type = KeyType::kOct;
  Curve curve = Curve::kNone;
  std::string kid, alg, use;
  bool has_private = false;
  int bits = 0;
  // RSA and EC keys.
  std::shared_ptr<EVP_PKEY> pkey;
  VerifyContexts verify;
  // Ed25519: the public key, and libsodium's 64-byte secret key (seed || public).
  std::array<unsigned char, 32> ed_public{};
  SecureBytes ed_secret;
  // oct.
  SecureBytes secret;
};

struct JwkAccess {
  static const JwkData* Data(const Jwk& k) { return k.d_.get(); }
  static Jwk Make(std::shared_ptr<const JwkData> d) { return Jwk(std::move(d)); }
};

// Field size in bytes of an EC curve (32, 48, 66).
std::size_t CurveBytes(Curve c);
// OpenSSL's group name of a curve ("prime256v1", ...).
const char* CurveGroupName(Curve c);

// EC public key from its coordinates (each exactly the field size); the point
// must lie on the curve.
Result<std::shared_ptr<EVP_PKEY>> EcPublicFromXY(Curve c, std::string_view x, std::string_view y);
// The two coordinates of an EC key, each padded to the field size.
Result<std::pair<std::string, std::string>> EcXY(const EVP_PKEY* pkey, Curve c);

// Makes sure libsodium is initialised (idempotent, thread-safe).
void EnsureSodium();

}  // namespace brenvix::jose::internal
