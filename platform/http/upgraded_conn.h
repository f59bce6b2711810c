// Connections the server has handed to an upgrade handler. Included only by
// server.cpp: it holds Asio.
//
// A taken-over connection still lives on its I/O thread (its socket and
// timers belong to that thread's io_context), while the code holding it runs
// elsewhere and may keep it past the server. So the server keeps a link to
// each one: before its contexts go it closes every link, and a link once
// closed touches nothing of them again.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/core/error.h"
#include "platform/http/exchange.h"
#include "platform/net/conn.h"

namespace brenvix::http::detail {

// What the server tracks of every connection it opened.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Only on the connection's I/O thread, or once no thread runs it.
  virtual void CloseSocket() = 0;
};

// Shared by an upgraded connection and the server's registry.
struct UpgradeLink {
  std::mutex mu;
  std::condition_variable cv;
  // Keeps the connection (and its stream) alive; null once closed.
  std::shared_ptr<ConnBase> owner;
  boost::asio::io_context* ioc = nullptr;
  // No thread runs the I/O context any more: operations still queued never
  // complete, so waiting for them is over.
  bool halted = false;
};

class Upgrades {
 public:
  void Add(const std::shared_ptr<UpgradeLink>& link) {
    std::lock_guard lock(mu_);
    links_.insert(link);
  }
  void Remove(const std::shared_ptr<UpgradeLink>& link) {
    std::lock_guard lock(mu_);
    links_.erase(link);
  }
  // Once no thread runs the I/O contexts: closes every socket directly and
  // wakes every caller still waiting on one.
  void HaltAll() {
    std::unordered_set<std::shared_ptr<UpgradeLink>> links;
    {
      std::lock_guard lock(mu_);
      links = links_;
    }
    for (const auto& link : links) {
      std::shared_ptr<ConnBase> owner;
      {
        std::lock_guard lock(link->mu);
        link->halted = true;
        owner = std::move(link->owner);
        if (owner) owner->CloseSocket();
      }
      link->cv.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::shared_ptr<UpgradeLink>> links_;
};

template <class Stream>
boost::asio::ip::tcp::socket& LowestSocket(Stream& s) {
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

// The blocking calls post asynchronous operations to the connection's I/O
// thread and wait for them, so that one read and one write may run at once
// from two threads: a TLS stream must never be driven from two threads.
template <class Stream>
class UpgradedConn : public Conn {
 public:
  UpgradedConn(std::shared_ptr<Upgrades> registry, std::shared_ptr<UpgradeLink> link,
               Stream& stream, std::string buffered)
      : registry_(std::move(registry)),
        link_(std::move(link)),
        stream_(&stream),
        buffered_(std::move(buffered)) {}
  ~UpgradedConn() override {
    Close();
    registry_->Remove(link_);
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(read_mu_);
    if (!buffered_.empty()) {
      std::size_t n = std::min(buf.size(), buffered_.size());
      std::copy_n(buffered_.data(), n, buf.data());
      buffered_.erase(0, n);
      return n;
    }
    return Run([buf](Stream& s, auto done) {
      s.async_read_some(boost::asio::buffer(buf.data(), buf.size()), std::move(done));
    });
  }

  Status Write(std::string_view data) override {
    std::lock_guard lock(write_mu_);
    auto n = Run([data](Stream& s, auto done) {
      boost::asio::async_write(s, boost::asio::buffer(data.data(), data.size()), std::move(done));
    });
    if (!n) return Fail(n.error());
    return {};
  }

  void Close() override {
    std::lock_guard lock(link_->mu);
    if (!link_->owner) return;
    // The connection goes on its own thread, after the socket is closed
    // there (which ends any operation still waiting).
    boost::asio::post(*link_->ioc, [owner = std::move(link_->owner)] { owner->CloseSocket(); });
  }

 private:
  struct Op {
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;
  };

  // Starts `start` on the I/O thread and waits for its completion, or for
  // the server to halt (then the operation never runs, and the caller's
  // buffer is no longer referenced by anything that will).
  template <class Start>
  Result<std::size_t> Run(Start start) {
    auto op = std::make_shared<Op>();
    std::unique_lock lock(link_->mu);
    if (link_->halted) return Failf("http: server stopped");
    if (!link_->owner) return Failf("http: use of closed connection");
    boost::asio::post(*link_->ioc, [owner = link_->owner, s = stream_, link = link_, op, start] {
      start(*s, [owner, link, op](const boost::system::error_code& ec, std::size_t n) {
        {
          std::lock_guard l(link->mu);
          op->done = true;
          op->ec = ec;
          op->n = n;
        }
        link->cv.notify_all();
      });
    });
    link_->cv.wait(lock, [&] { return op->done || link_->halted; });
    if (!op->done) return Failf("http: server stopped");
    if (op->ec) {
      return Fail(op->ec == boost::asio::error::eof ? net::ErrEOF() : Error(op->ec.message()));
    }
    return op->n;
  }

  std::shared_ptr<Upgrades> registry_;
  std::shared_ptr<UpgradeLink> link_;
  Stream* stream_;
  std::mutex read_mu_, write_mu_;
  std::string buffered_;
};

}  // namespace brenvix::http::detail
