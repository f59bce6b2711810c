// Beacons for tests, signed the way agents sign them (HMAC straight from
// OpenSSL, not through the verifier's own helper).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "platform/core/base64.h"

namespace brenvix::protocoldiag::testing {

inline std::string Sign(const std::string& key, const std::string& signed_text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// "pdb1." + body + "." + signature over the encoded body.
inline std::string MakeBeacon(const std::string& key, const std::string& claims_json) {
  const std::string body = base64::Encode(claims_json, base64::kRawUrl);
  const std::string sig = Sign(key, "pdb1." + body);
  return "pdb1." + body + "." + base64::Encode(sig, base64::kRawUrl);
}

inline std::string Key32(char c = 'k') { return std::string(32, c); }

}  // namespace brenvix::protocoldiag::testing
