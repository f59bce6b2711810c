// A relay on a free loopback port, served over plain HTTP by the platform's
// HTTP server, for tests of the relay, its clients and what runs over it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/derp/http_handlers.h"
#include "platform/derp/mux.h"
#include "platform/derp/server.h"
#include "platform/http/server.h"

namespace brenvix::derp::testing {

// Collects the lines a relay or client logs.
class LogLines {
 public:
  Logf Func() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class TestRelay {
 public:
  // Serves `handler` (default: the relay's "/derp" entry and probes).
  explicit TestRelay(std::shared_ptr<Server> server = nullptr, http::HandlerFunc handler = {})
      : server_(server ? std::move(server) : Server::NewServer(NodePrivate::Generate(), logs.Func())) {
    if (!handler) {
      handler = ExactPathMux({{"/derp", Handler(server_)},
                              {"/derp/probe", ProbeHandler},
                              {"/generate_204", ServeNoContent}});
    }
    http::ServerOptions o;
    o.host = "127.0.0.1";
    o.io_threads = 1;
    o.workers = 4;
    http_ = std::make_unique<http::Server>(o, [handler](http::Exchange& ex) {
      auto hold = std::make_shared<http::Exchange::Suspension>(ex.Suspend());
      auto self = ex.shared_from_this();
      ex.runtime().Offload([self, handler, hold] {
        handler(*self);
        hold->Resume();
      });
    });
    if (http_->Listen()) serving_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~TestRelay() {
    // Sessions end before the HTTP server takes their sockets away.
    (void)server_->Close();
    http_->Stop();
    if (serving_.joinable()) serving_.join();
  }

  Server& server() { return *server_; }
  const std::shared_ptr<Server>& shared() { return server_; }
  std::uint16_t port() const { return http_->Port(); }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/derp", port()); }

  LogLines logs;

 private:
  std::shared_ptr<Server> server_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
};

}  // namespace brenvix::derp::testing
