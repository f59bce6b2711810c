/*
 * Builds self-signed certificates in memory with OpenSSL and returns them as PEM text, which tests
 * can put into files in a temporary directory with WriteFile.
 */
#include "token-issuer/servertools/testing/test_certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace brenvix::servertools::testing {
namespace {

// Copies the text out, because the memory belongs to the BIO and goes when it is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

PemPair MakeSelfSigned(const std::string& common_name) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // Starting an hour back keeps the certificate valid from the moment it is made, even for a clock
  // slightly behind.
  return MakeSelfSignedValid(common_name, now - std::chrono::hours(1),
                             now + std::chrono::hours(24));
}

PemPair MakeSelfSignedValid(const std::string& common_name, std::chrono::sys_seconds not_before,
                            std::chrono::sys_seconds not_after) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  // The cast comes before the addition, so RAND_MAX + 1 is computed as a long; adding 1 keeps the
  // serial above zero.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::rand()) + 1);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_before.time_since_epoch().count()));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_after.time_since_epoch().count()));
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Issuer and subject are the same name, as self-signed requires.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // The certificate takes its own copy, so the extension is freed here.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last, since the signature covers every field set above.
  X509_sign(x, key, EVP_sha256());

  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  PemPair out{BioText(cb), BioText(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so `tmpl`
  // ends up holding the real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brx-servertools-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void WriteFile(const std::string& path, const std::string& content) {
  // The content goes to a neighbouring file that is then renamed over `path`. On POSIX the rename
  // is atomic, so a reader that reloads the file sees the old content or the new, not a
  // half-written one. The inner block closes the stream, and so flushes it, before the rename.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace brenvix::servertools::testing
