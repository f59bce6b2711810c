// Connections without sockets for tests and fuzz targets of what runs on
// an upgraded connection (the relay's sessions, the WebSocket layer): one
// loop stands for an I/O thread and runs what the connections post and
// their completions when the test says so, in order, on its own time; the
// test plays the peer (bytes to read, writes held as by a peer that does
// not read, a reset).
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/clock.h"
#include "platform/http/async_conn.h"
#include "platform/net/conn.h"

namespace brenvix::derp::testing {

class ScriptedLoop {
 public:
  ~ScriptedLoop() {
    // What is still pending is dropped unrun, as a stopped server does.
    tasks_.clear();
    timers_.clear();
  }

  void Post(std::function<void()> f) { tasks_.push_back(std::move(f)); }

  // Runs tasks, those they post included, until none is left or `limit`
  // ran; returns how many ran.
  std::size_t Run(std::size_t limit = SIZE_MAX) {
    std::size_t n = 0;
    while (n < limit && !tasks_.empty()) {
      auto f = std::move(tasks_.front());
      tasks_.pop_front();
      if (f) f();
      ++n;
    }
    return n;
  }
  std::size_t pending() const { return tasks_.size(); }

  std::shared_ptr<Timer> After(Duration d, std::function<void()> f) {
    auto e = std::make_shared<Entry>();
    e->f = std::move(f);
    timers_.emplace(std::make_pair(now_ + std::max(d, Duration::zero()), seq_++), e);
    return std::make_shared<LoopTimer>(e);
  }
  // Moves the loop's time on; the timers due are posted in time order.
  void Advance(Duration d) {
    now_ += d;
    while (!timers_.empty() && timers_.begin()->first.first <= now_) {
      auto e = timers_.begin()->second;
      timers_.erase(timers_.begin());
      if (!e->f) continue;
      e->fired = true;
      Post(std::move(e->f));
      e->f = nullptr;
    }
  }
  Duration now() const { return now_; }

 private:
  struct Entry {
    std::function<void()> f;
    bool fired = false;
  };
  class LoopTimer : public Timer {
   public:
    explicit LoopTimer(std::weak_ptr<Entry> e) : e_(std::move(e)) {}
    bool Stop() override {
      auto e = e_.lock();
      if (!e || e->fired || !e->f) return false;
      e->f = nullptr;  // what it captured goes now
      return true;
    }

   private:
    std::weak_ptr<Entry> e_;
  };

  std::deque<std::function<void()>> tasks_;
  std::map<std::pair<Duration, std::uint64_t>, std::shared_ptr<Entry>> timers_;
  Duration now_{};
  std::uint64_t seq_ = 0;
};

class ScriptedConn : public http::AsyncConn, public std::enable_shared_from_this<ScriptedConn> {
 public:
  explicit ScriptedConn(ScriptedLoop& loop, std::string buffered = {})
      : loop_(loop), buffered_(std::move(buffered)) {}

  // The peer's side.

  // Bytes the peer sends.
  void Feed(std::string_view bytes) {
    if (closed_ || eof_) return;
    inbound_.append(bytes);
    Satisfy();
  }
  // The peer closes its side: reads end once the bytes sent are taken.
  void FeedEnd() {
    eof_ = true;
    Satisfy();
  }
  // As after a TCP reset: pending and later operations fail.
  void Reset() { Shut("connection reset by peer"); }
  // While held, writes stay in flight, as when the peer reads nothing.
  void HoldWrites(bool hold) {
    hold_ = hold;
    if (hold) return;
    while (!held_.empty()) {
      auto [data, done] = std::move(held_.front());
      held_.pop_front();
      ++writes_done_;
      written_ += data;
      loop_.Post([done = std::move(done)] { done(Status{}); });
    }
  }
  // Drops the pending read and the held writes without running them, as a
  // server that stops does.
  void DropPending() {
    read_.reset();
    held_.clear();
  }
  // What was written and not yet taken.
  std::string TakeWritten() { return std::exchange(written_, {}); }
  const std::string& written() const { return written_; }
  bool closed() const { return closed_; }
  bool read_pending() const { return read_.has_value(); }
  std::size_t writes_held() const { return held_.size(); }
  // The largest buffer a read was given and the largest write.
  std::size_t largest_read() const { return largest_read_; }
  std::size_t largest_write() const { return largest_write_; }

  // The connection's side.

  std::string TakeBuffered() override { return std::exchange(buffered_, {}); }

  void AsyncRead(std::span<char> buf, ReadHandler done) override {
    largest_read_ = std::max(largest_read_, buf.size());
    if (closed_) return Fail(std::move(done));
    read_.emplace(buf, std::move(done));
    Satisfy();
  }

  void AsyncWrite(std::string_view data, WriteHandler done) override {
    largest_write_ = std::max(largest_write_, data.size());
    if (closed_) {
      loop_.Post([done = std::move(done), e = failure_] { done(brenvix::Fail(e)); });
      return;
    }
    if (hold_) {
      held_.emplace_back(std::string(data), std::move(done));
      if (write_timeout_ > Duration::zero()) {
        // A write still held when the time-out passes closes the connection.
        const std::uint64_t n = ++writes_started_;
        loop_.After(write_timeout_, [weak = weak_from_this(), n] {
          auto self = weak.lock();
          if (self && !self->held_.empty() && self->writes_done_ < n) self->Shut("write timed out");
        });
      }
      return;
    }
    ++writes_started_;
    ++writes_done_;
    written_.append(data);
    loop_.Post([done = std::move(done)] { done(Status{}); });
  }

  void SetDeadline(Duration d) override {
    if (deadline_) deadline_->Stop();
    deadline_.reset();
    if (d <= Duration::zero()) return;
    deadline_ = loop_.After(d, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Shut("deadline passed");
    });
  }
  void SetWriteTimeout(Duration d) override { write_timeout_ = d; }
  void Post(std::function<void()> f) override { loop_.Post(std::move(f)); }
  std::shared_ptr<Timer> After(Duration d, std::function<void()> f) override {
    return loop_.After(d, std::move(f));
  }
  void Offload(std::function<void()> f) override { loop_.Post(std::move(f)); }
  void Close() override {
    loop_.Post([self = shared_from_this()] { self->Shut("use of closed connection"); });
  }

 private:
  void Fail(ReadHandler done) {
    loop_.Post([done = std::move(done), e = failure_] { done(brenvix::Fail(e)); });
  }

  void Satisfy() {
    if (!read_) return;
    const bool empty = inbound_at_ == inbound_.size();
    if (empty && !eof_) return;
    auto [buf, done] = std::move(*read_);
    read_.reset();
    if (empty) {
      loop_.Post([done = std::move(done)] { done(brenvix::Fail(net::ErrEOF())); });
      return;
    }
    const std::size_t n = std::min(buf.size(), inbound_.size() - inbound_at_);
    std::memcpy(buf.data(), inbound_.data() + inbound_at_, n);
    inbound_at_ += n;
    // Taken bytes go once they are most of the buffer.
    if (inbound_at_ == inbound_.size()) {
      inbound_.clear();
      inbound_at_ = 0;
    } else if (inbound_at_ > inbound_.size() / 2) {
      inbound_.erase(0, inbound_at_);
      inbound_at_ = 0;
    }
    loop_.Post([done = std::move(done), n] { done(n); });
  }

  void Shut(std::string why) {
    if (closed_) return;
    closed_ = true;
    failure_ = Error(std::move(why));
    if (deadline_) deadline_->Stop();
    if (read_) {
      auto done = std::move(read_->second);
      read_.reset();
      Fail(std::move(done));
    }
    while (!held_.empty()) {
      auto done = std::move(held_.front().second);
      held_.pop_front();
      ++writes_done_;
      loop_.Post([done = std::move(done), e = failure_] { done(brenvix::Fail(e)); });
    }
  }

  ScriptedLoop& loop_;
  std::string buffered_;
  std::string inbound_;  // from inbound_at_ on, not yet read
  std::size_t inbound_at_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  Error failure_{"use of closed connection"};
  std::optional<std::pair<std::span<char>, ReadHandler>> read_;
  bool hold_ = false;
  std::deque<std::pair<std::string, WriteHandler>> held_;
  std::uint64_t writes_started_ = 0, writes_done_ = 0;
  std::string written_;
  Duration write_timeout_{};
  std::shared_ptr<Timer> deadline_;
  std::size_t largest_read_ = 0, largest_write_ = 0;
};

}  // namespace brenvix::derp::testing
