#include "platform/derp/meta_cert.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <optional>

#include "platform/derp/frame.h"

namespace brenvix::derp {

std::string MetaCertCommonName(const NodePublic& key) { return "derpkey" + key.Hex(); }

Result<std::shared_ptr<X509>> MakeMetaCert(const NodePublic& key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!pkey) return Failf("meta certificate: key generation failed");
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return Failf("meta certificate: allocation failed");
  X509_set_version(cert.get(), 2);
  // The serial is the protocol version clients read from it.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), kProtocolVersion);
  // Back-dated for clients whose clocks lag.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60 * 24 * 30);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 10);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = MetaCertCommonName(key);
  // 71 characters: more than the 64 a common name may have by the table,
  // so the text goes in as is rather than through the table's checks.
  if (X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1) {
    return Failf("meta certificate: bad name");
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), pkey.get());
  // Some platforms' TLS stacks refuse a chain certificate without it.
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "CA:FALSE");
  if (!bc || X509_add_ext(cert.get(), bc, -1) != 1) {
    X509_EXTENSION_free(bc);
    return Failf("meta certificate: bad extension");
  }
  X509_EXTENSION_free(bc);
  if (X509_sign(cert.get(), pkey.get(), nullptr) <= 0) return Failf("meta certificate: signing failed");
  return cert;
}

std::optional<NodePublic> KeyFromMetaCert(X509* cert) {
  if (!cert) return std::nullopt;
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) <= 0)
    return std::nullopt;
  const std::string_view s(cn);
  if (!s.starts_with("derpkey")) return std::nullopt;
  KeyBytes b;
  if (!DecodeHex32(s.substr(7), b)) return std::nullopt;
  return NodePublic(b);
}

}  // namespace brenvix::derp
