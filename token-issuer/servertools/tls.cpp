/*
 * Turns PEM certificate and key files into an SSL_CTX whose certificate is chosen afresh for each
 * handshake. BuildTLSConfig reads and checks the pair, loads the optional CA files and fills the
 * settings; CertCallback later asks those settings for the pair to present. When reloading is
 * allowed, a clock tick marks a read as due, a dedicated thread does the blocking file work, and a
 * good new pair replaces the old through one atomic store. Counters and flags are shared under a
 * mutex that is not held during the read, so ticks, overdue checks and stopping go on while a file
 * blocks.
 */
#include "token-issuer/servertools/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/core/periodic_timer.h"
#include "platform/core/time_text.h"
#include "platform/logging/logger.h"

namespace brenvix::servertools {
namespace {

// Makes a deleter type out of a free function known at compile time, so the unique_ptr stores no
// function pointer. Whatever F returns is dropped.
template <auto F>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};
using UniqueBio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using UniqueX509 = std::unique_ptr<X509, Deleter<X509_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
// Frees the stack and the certificates in it; a plain sk_X509_free would leave the certificates
// allocated.
void FreeChain(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using UniqueChain = std::unique_ptr<STACK_OF(X509), Deleter<FreeChain>>;

// Fits a system error text into the middle of a message: "No such file or directory" becomes "no
// such file or directory". Only an ASCII capital is changed, and an empty string comes back as it
// is.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Failf("open {}: {}", path, LowerFirst(std::strerror(errno)));
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. Both it
  // and errno are taken before fclose, which ends the stream and may overwrite errno.
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return Failf("read {}: {}", path, LowerFirst(std::strerror(err)));
  return out;
}

// The BIO reads straight from the caller's bytes without copying them, so `data` has to outlive
// it.
UniqueBio MemBio(std::string_view data) {
  return UniqueBio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Every CERTIFICATE block of the text, in order.
std::vector<UniqueX509> ReadCerts(std::string_view pem) {
  std::vector<UniqueX509> out;
  UniqueBio bio = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  // Running out of blocks ends the loop with an error left in this thread's OpenSSL queue. It is
  // cleared so that a later call does not appear to have failed for that reason.
  ERR_clear_error();
  return out;
}

TimePoint AsTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test comes first because ASN1_TIME_to_tm takes null to mean the current time. A
  // missing or unreadable date gives the default TimePoint instead.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return TimePoint{};
  // ASN1 times are broken down in UTC, hence timegm; mktime would shift them by the local zone.
  return TimePoint(std::chrono::seconds(timegm(&tm)));
}

bool SameCert(X509* a, X509* b) { return X509_cmp(a, b) == 0; }

// Compares leaf, key and chain in order, so the same intermediates in another order count as a
// different pair.
bool SamePair(const CertifiedKey& a, const CertifiedKey& b) {
  if (!SameCert(a.leaf(), b.leaf()) || EVP_PKEY_eq(a.key(), b.key()) != 1) return false;
  const int n = sk_X509_num(a.chain());
  if (n != sk_X509_num(b.chain())) return false;
  for (int i = 0; i < n; ++i) {
    if (!SameCert(sk_X509_value(a.chain(), i), sk_X509_value(b.chain(), i))) return false;
  }
  return true;
}

// Runs inside the handshake: 1 lets it go on, 0 ends it with an error. `arg` is the TLSSettings
// that registered the callback.
int CertCallback(SSL* ssl, void* arg) {
  const auto* settings = static_cast<const TLSSettings*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A client that sends no server name gives a null `name`, passed on as the empty string. The
  // local shared_ptr keeps the pair alive through this call even if a reload swaps it out
  // meanwhile.
  std::shared_ptr<const CertifiedKey> cert = settings->Pick(name ? name : "");
  if (!cert) return 0;
  // The SSL takes its own references to leaf, key and chain, so the pair may be dropped on return.
  // The final 1 lets it override a certificate already set.
  return SSL_use_cert_and_key(ssl, cert->leaf(), cert->key(), cert->chain(), 1) == 1 ? 1 : 0;
}

}  // namespace

CertifiedKey::CertifiedKey(X509* leaf, STACK_OF(X509) * chain, EVP_PKEY* key)
    : leaf_(leaf), chain_(chain), key_(key) {}

CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  FreeChain(chain_);
  EVP_PKEY_free(key_);
}

// The first certificate of the text is the leaf and has to match the key; the others become the
// chain in file order. A file of leaf, intermediate and root thus gives a chain of two.
Result<std::shared_ptr<const CertifiedKey>> ParseCertificate(std::string_view cert_pem,
                                                             std::string_view key_pem) {
  std::vector<UniqueX509> certs = ReadCerts(cert_pem);
  if (certs.empty()) return Failf("tls: failed to find any PEM data in certificate input");
  UniqueBio key_bio = MemBio(key_pem);
  UniquePkey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return Failf("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Failf("tls: private key does not match public key");
  }
  UniqueChain chain(sk_X509_new_null());
  // release() hands each certificate to the stack, which frees it from then on; keeping it in
  // `certs` as well would free it twice.
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(chain.get(), certs[i].release());
  return std::make_shared<const CertifiedKey>(certs.front().release(), chain.release(),
                                              key.release());
}

Result<std::shared_ptr<const CertifiedKey>> ReadCertificate(const std::string& cert_path,
                                                            const std::string& key_path) {
  auto cert = ReadFile(cert_path);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(key_path);
  if (!key) return Fail(key.error());
  auto parsed = ParseCertificate(*cert, *key);
  // Wipes this copy of the key text before its memory is given back, also when parsing failed. The
  // parsed pair does not refer to it.
  OPENSSL_cleanse(key->data(), key->size());
  return parsed;
}

Validity ValidityOf(const CertifiedKey& cert) {
  return {AsTimePoint(X509_get0_notBefore(cert.leaf())),
          AsTimePoint(X509_get0_notAfter(cert.leaf()))};
}

std::string SubjectOf(const CertifiedKey& cert) {
  UniqueBio bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.leaf()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Status CheckValidity(const CertifiedKey& cert, std::string_view cert_path, TimePoint now) {
  const Validity v = ValidityOf(cert);
  const char* problem = nullptr;
  // Both ends are inclusive: a leaf valid until 12:00:00 still passes at exactly 12:00:00 and
  // fails at any later time. The chain's dates are not looked at.
  if (now < v.not_before) {
    problem = "is not valid yet";
  } else if (now > v.not_after) {
    problem = "has expired";
  } else {
    return {};
  }
  return Failf("tls: certificate {} {}: valid from {} until {}", cert_path, problem,
               text::FormatRFC3339(v.not_before, false), text::FormatRFC3339(v.not_after, false));
}

Result<CAPool> CAPoolFromFile(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem) return Fail(pem.error());
  CAPool pool(X509_STORE_new(), X509_STORE_free);
  int added = 0;
  for (UniqueX509& c : ReadCerts(*pem)) {
    // The store takes its own reference, so the loop's owner can still free its own.
    if (X509_STORE_add_cert(pool.get(), c.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return Failf("invalid certificate authority");
  return pool;
}

// Owned jointly by the cache and the reload thread. Timer and context callbacks hold weak pointers
// and do nothing once it is gone.
struct TLSCertsCache::Shared {
  Clock* clock;
  TLSConfig cfg;
  // Kept outside `mu`: handshakes load it without waiting for the reload bookkeeping.
  std::atomic<std::shared_ptr<const CertifiedKey>> cert;
  mutable std::mutex mu;  // guards the fields below
  // Signalled when a reload is asked for, when one finishes and on stop.
  mutable std::condition_variable cv;
  std::string cert_path, key_path;
  Duration overdue_after{};
  std::unique_ptr<PeriodicTimer> ticker;
  bool stopped = false;
  // Cleared as the read begins, so a tick during that read can ask for one more, and further ticks
  // fold into that one.
  bool due = false;  // a read is asked for and not yet begun
  bool reading = false;
  // Reads asked for and finished, counted alike: read n is overdue while
  // fewer than n have finished.
  std::uint64_t asked = 0;
  // Failed reads and reads that found nothing new count too.
  std::uint64_t finished = 0;
  // The value of `finished` when a stuck read was last logged. It starts at the largest value so
  // that it differs from the initial 0.
  std::uint64_t reported_at = ~std::uint64_t{0};

  // On the clock's thread: queues a read and arms its overdue check.
  void Tick(const std::weak_ptr<Shared>& weak) {
    std::lock_guard lock(mu);
    if (stopped || due) return;  // a pending read covers this tick too
    due = true;
    const std::uint64_t n = ++asked;
    cv.notify_all();
    clock->AfterFunc(overdue_after, [weak, n] {
      if (auto s = weak.lock()) s->CheckOverdue(n);
    });
  }

  // Logs once for each read that stays stuck; reads queued behind it
  // are not reported again.
  void CheckOverdue(std::uint64_t n) {
    std::unique_lock lock(mu);
    // Say read 1 is stuck and read 2 is queued. The check for 1 sees finished 0 and logs, setting
    // reported_at to 0; the check for 2 also sees finished 0, equal to reported_at, and stays
    // quiet. Once read 1 finishes, the next stuck read can be logged again.
    if (stopped || finished >= n || reported_at == finished) return;
    reported_at = finished;
    // Copied under the lock so that the logger is called without it.
    const std::string cert_file = cert_path, key_file = key_path;
    const Duration after = overdue_after;
    lock.unlock();
    logging::GetLogger().Error("certificate reload has not finished",
                               {{"after", after}, {"cert", cert_file}, {"key", key_file}});
  }

  // The reload thread.
  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stopped || due; });
      // Stopping wins over a read that is due but not begun, so `asked` may stay ahead of
      // `finished` for good.
      if (stopped) break;
      due = false;
      reading = true;
      // The read may block without limit; holding `mu` here would block Tick, CheckOverdue and
      // Stop along with it.
      lock.unlock();
      ReloadOnce();
      lock.lock();
      // Changed in one locked step with `finished`, so a waiter in AwaitReloads never sees a
      // stopped cache with its last read neither running nor counted.
      reading = false;
      ++finished;
      cv.notify_all();
    }
    lock.unlock();
    // Releases what OpenSSL keeps for this thread, such as its error queue.
    OPENSSL_thread_stop();
  }

  // Called without `mu`. It may read the paths because they are set before the thread starts and
  // not changed afterwards.
  void ReloadOnce() {
    auto fresh = ReadCertificate(cert_path, key_path);
    Status usable = fresh ? CheckValidity(**fresh, cert_path, clock->Now()) : Fail(fresh.error());
    if (!usable) {
      logging::GetLogger().Error("error while reloading certificate",
                                 {{"error", usable.error().Message()}});
      return;
    }
    // The same pair read again is no reload worth a line.
    if (std::shared_ptr<const CertifiedKey> current = cert.load();
        current && SamePair(*current, **fresh)) {
      return;
    }
    // Subject and expiry are taken before the move below empties `fresh`.
    const std::string subject = SubjectOf(**fresh);
    const TimePoint expires = ValidityOf(**fresh).not_after;
    // A handshake that already picked the old pair keeps it alive through its own shared_ptr;
    // later ones get the new pair.
    cert.store(std::move(*fresh));
    logging::GetLogger().Info("reloaded TLS certificate",
                              {{"subject", subject}, {"expires", expires}, {"cert", cert_path}});
  }

  // Only signals and does not wait for the thread, so a context callback can call it while a read
  // is blocked. Calling it again does no harm.
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    if (ticker) ticker->Stop();
    cv.notify_all();
  }
};

// For example 0 gives 1 h, 200 ms gives 1 s and 10 min stays 10 min.
Duration ReloadIntervalFor(Duration configured) {
  if (configured <= Duration::zero()) return std::chrono::hours(1);
  // Re-reading the files more often than once a second would only burn a core.
  return std::max(configured, kMinCertificateReloadInterval);
}

TLSCertsCache::TLSCertsCache(std::shared_ptr<const CertifiedKey> cert, TLSConfig cfg, Clock& clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->clock = &clock;
  shared_->cert.store(std::move(cert));
  shared_->cfg = std::move(cfg);
}

TLSCertsCache::~TLSCertsCache() {
  on_done_ = Context::Subscription();
  // Has to come before join, since Run leaves its loop only when `stopped` is set. It does not cut
  // short a read in progress, so the join lasts as long as that read.
  shared_->Stop();
  if (reloader_.joinable()) reloader_.join();
}

std::shared_ptr<const CertifiedKey> TLSCertsCache::Current() const { return shared_->cert.load(); }

std::uint64_t TLSCertsCache::Reloads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->finished;
}

// After a stop no further read begins, so waiting on would never end. With 4 finished,
// AwaitReloads(5) then returns at 4; callers who need the count must ask Reloads.
void TLSCertsCache::AwaitReloads(std::uint64_t n) const {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(
      lock, [&] { return shared_->finished >= n || (shared_->stopped && !shared_->reading); });
}

void TLSCertsCache::StartReloadingCerts(const Context& ctx, std::string cert_path,
                                        std::string key_path) {
  const Duration interval = ReloadIntervalFor(shared_->cfg.CertificateReloadInterval);
  logging::GetLogger().Info("starting reloading TLS certificates", {{"interval", interval}});
  // The ticker belongs to Shared, so a strong pointer in its callback would form a cycle and keep
  // both alive.
  std::weak_ptr<Shared> weak = shared_;
  {
    std::lock_guard lock(shared_->mu);
    // A joinable thread means reloading was started before; its paths and interval stay as they
    // were.
    if (reloader_.joinable()) return;
    shared_->cert_path = std::move(cert_path);
    shared_->key_path = std::move(key_path);
    // An interval of 1 min gives 10 s here, an interval of 2 s gives 2 s.
    shared_->overdue_after = std::min(interval, kCertificateReloadOverdue);
    // When already stopped no timer is made, and the thread below starts only to leave its loop at
    // once.
    if (!shared_->stopped) {
      shared_->ticker = std::make_unique<PeriodicTimer>(*shared_->clock, interval, [weak] {
        if (auto s = weak.lock()) s->Tick(weak);
      });
    }
    reloader_ = std::thread([s = shared_] { s->Run(); });
  }
  // Subscribed after `mu` is released, because the callback locks it through Stop.
  on_done_ = ctx.OnDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    s->Stop();
    logging::GetLogger().Info(
        "reloading of certificate has stopped due to context being cancelled");
  });
}

TLSSettings::TLSSettings(std::shared_ptr<SSL_CTX> ctx) : ctx_(std::move(ctx)) {
  // The SSL_CTX keeps this object's bare address, so no handshake may run on it after the settings
  // are destroyed.
  SSL_CTX_set_cert_cb(ctx_.get(), CertCallback, this);
}

void TLSSettings::AddCertificate(std::shared_ptr<const CertifiedKey> cert) {
  certificates_.push_back(std::move(cert));
}

std::shared_ptr<const CertifiedKey> TLSSettings::Pick(std::string_view server_name) const {
  // The function's answer is final: a null from it fails the handshake even if fixed certificates
  // were added.
  if (get_certificate_) return get_certificate_(server_name);
  if (certificates_.empty()) return nullptr;
  return certificates_.front();
}

Result<std::shared_ptr<TLSSettings>> BuildTLSConfig(const TLSConfig* cfg, const Context& ctx,
                                                    Clock& clock) {
  if (cfg == nullptr) return Failf("TLSConfig is nil");
  auto cert = ReadCertificate(cfg->CertificatePath, cfg->CertificateKeyPath);
  if (!cert) return Fail(cert.error());
  if (Status valid = CheckValidity(**cert, cfg->CertificatePath, clock.Now()); !valid) {
    return Fail(valid.error());
  }
  // A pool whose path is empty stays null.
  CAPool root, client;
  if (!cfg->CAPath.empty()) {
    auto pool = CAPoolFromFile(cfg->CAPath);
    if (!pool) return Fail(pool.error());
    root = std::move(*pool);
  }
  if (!cfg->ClientCAPath.empty()) {
    auto pool = CAPoolFromFile(cfg->ClientCAPath);
    if (!pool) return Fail(pool.error());
    client = std::move(*pool);
  }
  std::shared_ptr<SSL_CTX> ctx_handle(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx_handle) return Failf("tls: cannot create context");
  if (SSL_CTX_set_min_proto_version(ctx_handle.get(), cfg->TLSMinVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx_handle.get(), cfg->TLSMaxVersion) != 1) {
    ERR_clear_error();
    return Failf("tls: unsupported protocol versions {:#06x} to {:#06x}", cfg->TLSMinVersion,
                 cfg->TLSMaxVersion);
  }
  // TLS 1.3 keeps the library's suites, which are all forward-secret AEAD.
  if (SSL_CTX_set_cipher_list(ctx_handle.get(), kTLS12CipherList) != 1) {
    ERR_clear_error();
    return Failf("tls: cannot set the TLS 1.2 cipher suites");
  }
  auto settings = std::make_shared<TLSSettings>(std::move(ctx_handle));
  settings->root_cas = std::move(root);
  settings->client_cas = std::move(client);
  if (cfg->AllowReloading) {
    // The cache starts with the pair just checked, so handshakes have a certificate before the
    // first tick, one interval from now.
    auto cache = std::make_shared<TLSCertsCache>(*cert, *cfg, clock);
    cache->StartReloadingCerts(ctx, cfg->CertificatePath, cfg->CertificateKeyPath);
    settings->cache = cache;
    TLSCertsCache* raw = cache.get();  // owned by the settings
    // Asks the cache anew at each handshake, so a reload takes effect without rebuilding the
    // SSL_CTX. The server name plays no part.
    settings->SetGetCertificate([raw](std::string_view) { return raw->Current(); });
  } else {
    settings->AddCertificate(std::move(*cert));
  }
  return settings;
}

}  // namespace brenvix::servertools
