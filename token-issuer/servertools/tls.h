// The listener's TLS settings: certificates served through the handshake's
// certificate callback from an atomically swapped current certificate,
// which a reload thread of its own may re-read from the certificate files.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/servertools/server_config.h"

namespace brenvix::servertools {

// A server certificate chain with its private key; immutable once built.
class CertifiedKey {
 public:
  CertifiedKey(X509* leaf, STACK_OF(X509) * chain, EVP_PKEY* key);  // takes ownership
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  X509* leaf() const { return leaf_; }
  STACK_OF(X509) * chain() const { return chain_; }
  EVP_PKEY* key() const { return key_; }

 private:
  X509* leaf_;
  STACK_OF(X509) * chain_;
  EVP_PKEY* key_;
};

// Reads the certificate file, then the key file, then parses them as a PEM
// chain with its matching private key.
Result<std::shared_ptr<const CertifiedKey>> ReadCertificate(const std::string& cert_path,
                                                            const std::string& key_path);
Result<std::shared_ptr<const CertifiedKey>> ParseCertificate(std::string_view cert_pem,
                                                             std::string_view key_pem);

// When a leaf is valid (its notBefore and notAfter).
struct Validity {
  TimePoint not_before;
  TimePoint not_after;
};
Validity ValidityOf(const CertifiedKey& cert);
// The leaf's subject as RFC 2253 text ("CN=localhost,O=Example").
std::string SubjectOf(const CertifiedKey& cert);
// Fails when the leaf is not yet valid or has expired at `now`, naming the
// file and both dates: a listener serving it would fail every handshake.
Status CheckValidity(const CertifiedKey& cert, std::string_view cert_path, TimePoint now);

using CAPool = std::shared_ptr<X509_STORE>;
// Every PEM certificate of the file; "invalid certificate authority" when
// the file holds none.
Result<CAPool> CAPoolFromFile(const std::string& path);

// The current certificate, replaced whole by the reload thread.
inline constexpr Duration kMinCertificateReloadInterval = std::chrono::seconds(1);
// The interval a reload task runs at for the configured one: 1 h when zero
// or negative, at least kMinCertificateReloadInterval.
Duration ReloadIntervalFor(Duration configured);
// A reload still reading after this (or after one interval, when shorter)
// is logged at Error: a path that blocks (a FIFO, a hung network mount)
// would otherwise stall renewals without a word.
inline constexpr Duration kCertificateReloadOverdue = std::chrono::seconds(10);

// The clock's tick only hands the reload to the cache's own thread, so a
// read that blocks holds up that thread alone, never the clock's timers.
class TLSCertsCache {
 public:
  TLSCertsCache(std::shared_ptr<const CertifiedKey> cert, TLSConfig cfg,
                Clock& clock = SystemClock());
  // Waits for a read in progress to return.
  ~TLSCertsCache();
  TLSCertsCache(const TLSCertsCache&) = delete;
  TLSCertsCache& operator=(const TLSCertsCache&) = delete;

  std::shared_ptr<const CertifiedKey> Current() const;
  // Re-reads the files every CertificateReloadInterval (1 h when zero or
  // negative, at least kMinCertificateReloadInterval) from now until `ctx`
  // ends. A pair that fails to read, parse or match, or whose leaf is not
  // valid now, keeps the current one with an Error line; a new pair is
  // taken with one Info line naming its subject and expiry. Ticks that come
  // while a read runs collapse into one more read after it.
  void StartReloadingCerts(const Context& ctx, std::string cert_path, std::string key_path);

  // Reloads finished so far; AwaitReloads blocks until at least `n` have.
  std::uint64_t Reloads() const;
  void AwaitReloads(std::uint64_t n) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread reloader_;
  Context::Subscription on_done_;
};

class TLSSettings {
 public:
  using CertificateFunc =
      std::function<std::shared_ptr<const CertifiedKey>(std::string_view server_name)>;

  explicit TLSSettings(std::shared_ptr<SSL_CTX> ctx);
  TLSSettings(const TLSSettings&) = delete;
  TLSSettings& operator=(const TLSSettings&) = delete;

  SSL_CTX* ssl_ctx() const { return ctx_.get(); }
  const std::shared_ptr<SSL_CTX>& shared_ssl_ctx() const { return ctx_; }

  // The handshake asks GetCertificate when set, else takes the first fixed
  // certificate. Change these only before serving.
  void SetGetCertificate(CertificateFunc f) { get_certificate_ = std::move(f); }
  bool HasGetCertificate() const { return static_cast<bool>(get_certificate_); }
  const CertificateFunc& GetCertificate() const { return get_certificate_; }
  void AddCertificate(std::shared_ptr<const CertifiedKey> cert);
  const std::vector<std::shared_ptr<const CertifiedKey>>& Certificates() const {
    return certificates_;
  }

  // Loaded from the CA file; handshakes ask no client for a certificate.
  CAPool root_cas;
  CAPool client_cas;
  // Set when reloading is allowed.
  std::shared_ptr<TLSCertsCache> cache;

  // The certificate for one handshake, or nullptr.
  std::shared_ptr<const CertifiedKey> Pick(std::string_view server_name) const;

 private:
  std::shared_ptr<SSL_CTX> ctx_;
  CertificateFunc get_certificate_;
  std::vector<std::shared_ptr<const CertifiedKey>> certificates_;
};

// The TLS 1.2 suites the listener accepts: forward-secret AEAD only (ECDHE
// with AES-GCM or ChaCha20-Poly1305), for ECDSA and RSA certificates alike.
inline constexpr char kTLS12CipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// "TLSConfig is nil" without a record. The settings must outlive every
// server that uses their SSL_CTX.
Result<std::shared_ptr<TLSSettings>> BuildTLSConfig(const TLSConfig* cfg, const Context& ctx,
                                                    Clock& clock = SystemClock());

}  // namespace brenvix::servertools
