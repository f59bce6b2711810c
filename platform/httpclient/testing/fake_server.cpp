#include "platform/httpclient/testing/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/core/text.h"
#include "platform/http/response_head.h"

namespace brenvix::httpclient::testing {

namespace {

using brenvix::text::EqualFoldAscii;

// The server's own reason phrase; a status without one reads "Status".
std::string_view Reason(int status) {
  const std::string_view phrase = brenvix::http::StatusText(status);
  return phrase.empty() ? "Status" : phrase;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string BioText(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFoldAscii(h.first, name); });
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

std::string RecordedRequest::Path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::Query() const {
  std::size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

FakeResponse FakeResponse::Json(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

namespace {

// A certificate for `key`, signed by `issuer_key` under `issuer` (itself
// when null), with the given extensions.
std::unique_ptr<X509, X509Deleter> MakeCert(
    EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
    std::initializer_list<std::pair<int, const char*>> extensions) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!cert) throw std::runtime_error("openssl: cannot make certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, signer, cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert);
  return BioText(b.get());
}

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

}  // namespace

TlsIdentity MakeSelfSignedIdentity() {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("openssl: cannot make key");
  auto cert = MakeCert(key.get(), "127.0.0.1", nullptr, nullptr, 1,
                       {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                        {NID_basic_constraints, "critical,CA:TRUE"}});
  return TlsIdentity{CertPem(cert.get()), KeyPem(key.get())};
}

PrivateCa MakePrivateCa() {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> ca_key(EVP_EC_gen("P-256"));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) throw std::runtime_error("openssl: cannot make key");
  auto ca = MakeCert(ca_key.get(), "test private CA", nullptr, nullptr, 1,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  auto leaf = MakeCert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2,
                       {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                        {NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_ext_key_usage, "serverAuth"}});
  return PrivateCa{CertPem(ca.get()), TlsIdentity{CertPem(leaf.get()), KeyPem(key.get())}};
}

struct FakeServer::Impl : std::enable_shared_from_this<FakeServer::Impl> {
  mutable std::mutex mu;
  std::condition_variable cv;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::vector<std::vector<std::string>> alpn_offers;
  std::set<int> open_fds;
  std::vector<std::thread> threads;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  int listen_fd = -1;
  std::uint16_t port = 0;
  int connections = 0;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ssl_ctx;

  static int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<std::string> offered;
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
      i += len + 1;
    }
    {
      std::lock_guard lock(self->mu);
      self->alpn_offers.push_back(offered);
    }
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof(kHttp11), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  void Start() {
    // TLS writes to a closed peer raise SIGPIPE; a test must see an error.
    signal(SIGPIPE, SIG_IGN);
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd, 64) != 0) {
      throw std::runtime_error("fake server: cannot listen");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    auto self = shared_from_this();
    acceptor = std::thread([self] { self->AcceptLoop(); });
  }

  void Stop() {
    stopping = true;
    cv.notify_all();
    ::shutdown(listen_fd, SHUT_RDWR);
    {
      std::lock_guard lock(mu);
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
    ::close(listen_fd);
  }

  void AcceptLoop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      if (rc <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        break;
      }
      open_fds.insert(fd);
      int index = connections++;
      auto self = shared_from_this();
      threads.emplace_back([self, fd, index] { self->Serve(fd, index); });
    }
  }

  // Plain or TLS byte stream over one socket.
  struct Stream {
    int fd;
    SSL* ssl;
    long Read(char* buf, std::size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
      }
      return ::recv(fd, buf, n, 0);
    }
    bool Write(std::string_view data) {
      while (!data.empty()) {
        long w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                     : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
      }
      return true;
    }
  };

  void Serve(int fd, int index) {
    std::unique_ptr<SSL, SslDeleter> ssl;
    if (ssl_ctx) {
      ssl.reset(SSL_new(ssl_ctx.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) != 1) ssl.reset();
    }
    if (!ssl_ctx || ssl) ServeRequests(Stream{fd, ssl.get()}, index);
    if (ssl) SSL_shutdown(ssl.get());
    ssl.reset();
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    ::close(fd);
  }

  void ServeRequests(Stream s, int index) {
    std::string buf;
    char chunk[16384];
    while (!stopping) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        long n = s.Read(chunk, sizeof(chunk));
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      RecordedRequest req;
      req.connection = index;
      std::string_view head(buf.data(), head_end);
      std::size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      std::size_t sp1 = request_line.find(' ');
      std::size_t sp2 = request_line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return;
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      req.version = std::string(request_line.substr(sp2 + 1));
      std::size_t content_length = 0;
      bool close_after = false;
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string name(line.substr(0, colon));
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
          if (EqualFoldAscii(name, "Content-Length")) {
            content_length = std::stoul(std::string(value));
          }
          if (EqualFoldAscii(name, "Connection") && EqualFoldAscii(value, "close")) {
            close_after = true;
          }
          req.headers.emplace_back(std::move(name), std::string(value));
        }
        pos = e + 2;
      }
      std::size_t total = head_end + 4 + content_length;
      while (buf.size() < total) {
        long n = s.Read(chunk, sizeof(chunk));
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(head_end + 4, content_length);
      req.raw = buf.substr(0, total);
      buf.erase(0, total);

      Handler h;
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
        h = handler;
      }
      FakeResponse resp = h ? h(req) : FakeResponse{};
      if (resp.delay.count() > 0) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, resp.delay, [&] { return stopping.load(); });
        if (stopping) return;
      }
      if (resp.drop) return;
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                        std::string(Reason(resp.status)) + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      bool bodyless = resp.status == 204 || resp.status == 304 || resp.status < 200;
      if (resp.no_content_length) {
        out += "Connection: close\r\n";
        close_after = true;
      } else if (!bodyless) {
        out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      }
      out += "\r\n";
      if (!bodyless && req.method != "HEAD") out += resp.body;
      if (!s.Write(out) || close_after) return;
    }
  }
};

FakeServer::FakeServer(Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->Start();
}

FakeServer::FakeServer(Handler handler, TlsIdentity identity) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->ssl_ctx.reset(SSL_CTX_new(TLS_server_method()));
  std::unique_ptr<BIO, BioDeleter> cb(
      BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size())));
  std::unique_ptr<BIO, BioDeleter> kb(
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_use_certificate(impl_->ssl_ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(impl_->ssl_ctx.get(), key.get()) != 1) {
    throw std::runtime_error("fake server: bad TLS identity");
  }
  SSL_CTX_set_alpn_select_cb(impl_->ssl_ctx.get(), &Impl::AlpnSelect, impl_.get());
  impl_->Start();
}

FakeServer::~FakeServer() { impl_->Stop(); }

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::BaseUrl() const {
  return std::string(impl_->ssl_ctx ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

int FakeServer::ConnectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<std::vector<std::string>> FakeServer::AlpnOffers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->alpn_offers;
}

void FakeServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

}  // namespace brenvix::httpclient::testing
