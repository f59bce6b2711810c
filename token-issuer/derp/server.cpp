#include "token-issuer/derp/server.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logattr/logattr.h"
#include "platform/core/text.h"
#include "platform/derp/http_handlers.h"
#include "platform/derp/mux.h"
#include "platform/derp/stun.h"
#include "platform/derp/websocket.h"
#include "platform/httpclient/httpclient.h"
#include "platform/net/socket_conn.h"
#include "token-issuer/servertools/tls.h"

namespace brenvix::tokenissuer::derp {
namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

// A network monitor that never reports a change.
class StaticMonitor : public relay::NetworkMonitor {};

// The listener's certificate with the meta certificate at the end of its
// chain; built once per certificate the settings hand out.
class MetaChains {
 public:
  explicit MetaChains(std::shared_ptr<X509> meta) : meta_(std::move(meta)) {}

  std::shared_ptr<const servertools::CertifiedKey> With(
      const std::shared_ptr<const servertools::CertifiedKey>& cert) {
    if (!cert) return nullptr;
    std::lock_guard lock(mu_);
    if (cert == last_in_) return last_out_;
    X509_up_ref(cert->leaf());
    EVP_PKEY_up_ref(cert->key());
    STACK_OF(X509)* chain = cert->chain() ? X509_chain_up_ref(cert->chain()) : sk_X509_new_null();
    X509_up_ref(meta_.get());
    sk_X509_push(chain, meta_.get());
    last_in_ = cert;
    last_out_ = std::make_shared<const servertools::CertifiedKey>(cert->leaf(), chain, cert->key());
    return last_out_;
  }

 private:
  std::shared_ptr<X509> meta_;
  std::mutex mu_;
  std::shared_ptr<const servertools::CertifiedKey> last_in_, last_out_;
};

}  // namespace

bool IsDERPPath(std::string_view path) {
  return path == "/derp" || path.starts_with("/derp/") || path == "/generate_204";
}

Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  std::unique_ptr<Server> srv(new Server());
  srv->l_ = logging::GetLogger().With({logging::ComponentAttr("derp")});
  srv->logf_ = [l = srv->l_](std::string_view text) { l.Info(text); };
  auto s = relay::Server::NewServer(relay::NodePrivate::Generate(), srv->logf_);
  if (!cfg.MeshPSKFile.empty()) {
    auto content = ReadFile(cfg.MeshPSKFile);
    if (!content) return Fail(Error::Wrap("reading DERP mesh PSK file", content.error()));
    if (auto st = s->SetMeshKey(text::TrimAsciiSpace(*content)); !st) {
      return Fail(Error::Wrapf(st.error(), "invalid DERP mesh PSK in {}", cfg.MeshPSKFile));
    }
  }
  if (!cfg.MeshWith.empty() && !s->HasMeshKey()) {
    return Failf("derp.mesh_with requires derp.mesh_psk_file");
  }
  if (!cfg.VerifyClientURL.empty()) {
    s->SetVerifyClientURL(cfg.VerifyClientURL, cfg.VerifyClientURLFailOpen);
  }
  if (cfg.STUNEnabled && (cfg.STUNPort < 1 || cfg.STUNPort > 65535)) {
    return Failf("invalid derp.stun_port {}", cfg.STUNPort);
  }
  srv->cfg_ = std::move(cfg);
  srv->s_ = std::move(s);
  for (const std::string& entry : srv->cfg_.MeshWith) {
    auto c = srv->newMeshClient(entry);
    if (!c) return Fail(c.error());
    srv->meshClients_.push_back(std::move(*c));
  }
  return srv;
}

Result<std::shared_ptr<relay::Client>> Server::newMeshClient(const std::string& entry) const {
  std::string url, label, host, dial_host;
  // Log lines and errors name the entry without a URL's userinfo.
  const std::string shown = httpclient::RedactUrl(entry);
  if (entry.find("://") != std::string::npos) {
    url = entry;
    label = shown;
  } else {
    const std::size_t slash = entry.find('/');
    host = entry.substr(0, slash);
    if (slash != std::string::npos) dial_host = entry.substr(slash + 1);
    if (host.empty() || dial_host.find('/') != std::string::npos ||
        (slash != std::string::npos && dial_host.empty())) {
      return Failf("invalid derp.mesh_with entry {}, want host, host/dialHost or a URL",
                   text::Quote(shown));
    }
    url = "https://" + host + "/derp";
    label = host;
  }
  const std::string prefix = fmt::format("mesh({}): ", text::Quote(label));
  relay::Logf mesh_logf = [logf = logf_, prefix](std::string_view text) {
    logf(prefix + std::string(text));
  };
  auto c =
      relay::Client::NewClient(s_->PrivateKey(), url, mesh_logf, std::make_shared<StaticMonitor>());
  if (!c) {
    return Fail(Error::Wrapf(c.error(), "invalid derp.mesh_with entry {}", text::Quote(shown)));
  }
  if (auto st = (*c)->SetMeshKey(s_->MeshKeyHex()); !st) return Fail(st.error());
  (*c)->WatchConnectionChanges();
  if (!dial_host.empty() && dial_host != host) {
    (*c)->SetDialer([dial_host](std::string_view network,
                                std::string_view addr) -> Result<std::unique_ptr<net::Conn>> {
      auto hp = net::SplitHostPort(addr);
      if (!hp) return Fail(hp.error());
      if (network != "tcp") return Failf("dial {}: unsupported network", network);
      unsigned port = 0;
      for (char ch : hp->second) {
        if (ch < '0' || ch > '9' || port > 65535) return Failf("dial {}: invalid port", addr);
        port = port * 10 + static_cast<unsigned>(ch - '0');
      }
      if (port == 0 || port > 65535) return Failf("dial {}: invalid port", addr);
      auto conn =
          net::DialTCP(dial_host, static_cast<std::uint16_t>(port), std::chrono::seconds(30));
      if (!conn) return Fail(conn.error());
      return std::unique_ptr<net::Conn>(std::move(*conn));
    });
  }
  return *c;
}

http::HandlerFunc Server::Handler() const {
  return relay::ExactPathMux({
      {"/derp", relay::AddWebSocketSupport(s_, relay::Handler(s_))},
      {"/derp/probe", relay::ProbeHandler},
      {"/derp/latency-check", relay::ProbeHandler},
      {"/generate_204", relay::ServeNoContent},
  });
}

void Server::ModifyTLSConfig(servertools::TLSSettings* settings) const {
  if (settings == nullptr) return;
  if (!settings->HasGetCertificate()) {
    if (settings->Certificates().empty()) return;
    std::shared_ptr<const servertools::CertifiedKey> first = settings->Certificates().front();
    settings->SetGetCertificate([first](std::string_view) { return first; });
  }
  auto meta = s_->MetaCert();
  if (!meta) {
    l_.Error("DERP meta certificate unavailable", {logattr::Error(meta.error())});
    return;
  }
  auto chains = std::make_shared<MetaChains>(*meta);
  settings->SetGetCertificate(
      [inner = settings->GetCertificate(), chains](std::string_view server_name) {
        return chains->With(inner(server_name));
      });
}

Status Server::Run(const Context& parent) {
  std::unique_lock lock(run_mu_);
  const Context ctx = parent.WithCancel(&stop_run_);
  for (const auto& mc : meshClients_) {
    tasks_.emplace_back([this, ctx, mc] {
      std::shared_ptr<relay::PacketForwarder> fwd = mc;
      mc->RunWatchConnectionLoop(
          ctx, s_->PublicKey(), logf_,
          [this, fwd](const relay::NodePublic& k) { s_->AddPacketForwarder(k, fwd); },
          [this, fwd](const relay::NodePublic& k) { s_->RemovePacketForwarder(k, fwd); },
          [](const Error&) {});
    });
  }
  if (cfg_.STUNEnabled) {
    const std::string addr = fmt::format(":{}", cfg_.STUNPort);
    auto stun = std::make_shared<relay::stun::Server>(ctx);
    if (auto st = stun->Listen(addr); !st) {
      return Fail(Error::Wrapf(st.error(), "STUN listen on {}", addr));
    }
    tasks_.emplace_back([stun, ctx, l = l_] {
      if (auto st = stun->Serve(); !st && !ctx.Done()) {
        l.Error("STUN server terminated", {logattr::Error(st.error())});
      }
    });
  }
  std::vector<std::string> mesh_with;
  for (const std::string& entry : cfg_.MeshWith) mesh_with.push_back(httpclient::RedactUrl(entry));
  l_.Info("DERP server running", {{"publicKey", s_->PublicKey().String()},
                                  logattr::Strings("meshWith", mesh_with),
                                  {"stunEnabled", cfg_.STUNEnabled}});
  lock.unlock();
  relay::RelayStats logged;
  auto log_drops = [&] {
    const relay::RelayStats now = s_->Stats();
    if (now.drops == logged.drops) return;
    l_.Debug("DERP relay packet drops",
             {{"drops", relay::FormatDrops(now)},
              {"connections", static_cast<std::int64_t>(now.connections)}});
    logged = now;
  };
  while (ctx.WaitFor(stats_interval_)) log_drops();
  log_drops();
  for (const auto& mc : meshClients_) (void)mc->Close();
  return s_->Close();
}

void Server::Stop() {
  std::lock_guard lock(run_mu_);
  stop_run_();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

Server::~Server() {
  Stop();
  for (const auto& mc : meshClients_) (void)mc->Close();
  if (s_) (void)s_->Close();
}

}  // namespace brenvix::tokenissuer::derp
