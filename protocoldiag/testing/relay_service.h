// The token service with its DERP relay on a free loopback port, as the
// start-up wires it, for tests of what reaches the probe node through it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/core/context.h"
#include "token-issuer/derp/server.h"
#include "token-issuer/service/tokenissuer/service.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"

namespace brenvix::protocoldiag::testing {

// The process logger captured for the life of this object.
class CapturedProcessLog : public servertools::testing::CaptureLog {
 public:
  CapturedProcessLog() : saved_(logging::GetLogger()) { logging::SetLogger(Logger()); }
  ~CapturedProcessLog() { logging::SetLogger(saved_); }

 private:
  logging::Logger saved_;
};

class RelayService {
 public:
  RelayService() {
    auto relay = tokenissuer::derp::Server::New({});
    if (!relay) return;
    relay_ = std::move(*relay);
    ctx_ = Context::Background().WithCancel(&cancel_);
    tokenissuer::derp::Server* r = relay_.get();
    namespace svc = service::tokenissuer;
    auto s = svc::NewService(
        servertools::NewServerConfig(servertools::testing::FreePort()),
        {svc::WithCtxOption(*ctx_), svc::WithListenHost("127.0.0.1"),
         svc::WithDERPHandler(r->Handler(), tokenissuer::derp::IsDERPPath,
                              [r](servertools::TLSSettings& t) { r->ModifyTLSConfig(&t); })});
    if (!s) return;
    svc_ = std::move(*s);
    serving_ = std::thread([this] { (void)svc_->Run(); });
    ready_ = svc_->IsReady()->WaitFor(std::chrono::seconds(5));
  }
  ~RelayService() {
    if (relay_) (void)relay_->relay_server()->Close();
    cancel_();
    if (serving_.joinable()) serving_.join();
    svc_.reset();
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return svc_->Port(); }
  const Context& ctx() const { return *ctx_; }
  tokenissuer::derp::Server& relay() { return *relay_; }
  // Waits until `n` clients are joined to the relay: it drops what is sent
  // to a peer it has not registered yet.
  bool WaitForClients(std::size_t n) {
    for (int i = 0; i < 1000 && relay_->relay_server()->ClientCount() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return relay_->relay_server()->ClientCount() >= n;
  }

 private:
  std::unique_ptr<tokenissuer::derp::Server> relay_;
  CancelFunc cancel_;
  std::optional<Context> ctx_;
  std::unique_ptr<service::tokenissuer::Service> svc_;
  std::thread serving_;
  bool ready_ = false;
};

}  // namespace brenvix::protocoldiag::testing
