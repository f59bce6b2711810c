#include "platform/jose/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "platform/jose/jwk_internal.h"
#include "platform/jose/secure_bytes.h"

namespace brenvix::jose {

void SecureWipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

namespace ossl {

std::shared_ptr<EVP_PKEY> Share(Pkey p) {
  return std::shared_ptr<EVP_PKEY>(p.release(), EVP_PKEY_free);
}

std::string TakeErrors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown error") : out;
}

}  // namespace ossl

namespace internal {

void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init fails only when the random source cannot be opened; then
    // nothing safe can be done with keys at all.
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace internal
}  // namespace brenvix::jose
