/*
 * Joins an lwIP TCP connection to a blocking net::Conn through two buffers, rx_ and tx_. The lwIP
 * callbacks fill rx_ and drain tx_, while StreamConn reads and writes the buffers under mu_ and
 * waits on cv_. StreamConn leaves calls on the pcb to work it posts to the stack, since pcb_ is
 * not guarded by mu_. A stream holds a reference to itself from Attach until Detach, so the raw
 * pointer given to lwIP stays valid.
 */
#include "platform/overlay/stream.h"

extern "C" {
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
}

#include <algorithm>

namespace brenvix::overlay {
namespace {

void GiveBack(tcp_pcb* pcb, std::size_t n) {
  // tcp_recved takes a 16-bit length, so larger amounts go in parts: 150000 becomes 65535, 65535
  // and 18930.
  while (n > 0) {
    const auto part = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
    tcp_recved(pcb, part);
    n -= part;
  }
}

}  // namespace

struct StreamCallbacks {
  static err_t Recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* s = static_cast<Stream*>(arg);
    // lwIP passes a null pbuf when the peer has finished sending. Our own direction stays open, so
    // queued data is still flushed.
    if (!p) {
      {
        std::lock_guard lock(s->mu_);
        s->rx_eof_ = true;
      }
      s->cv_.notify_all();
      s->Flush();
      return ERR_OK;
    }
    bool discard;
    {
      std::lock_guard lock(s->mu_);
      discard = s->closing_;
      if (!discard) {
        const std::size_t at = s->rx_.size();
        s->rx_.resize(at + p->tot_len);
        pbuf_copy_partial(p, s->rx_.data() + at, p->tot_len, 0);
      }
    }
    // After Close no reader will free this space, so the window is returned here. Otherwise Read
    // returns it as bytes are taken, which holds back a fast sender.
    if (discard) GiveBack(pcb, p->tot_len);
    pbuf_free(p);
    s->cv_.notify_all();
    return ERR_OK;
  }
  static err_t Sent(void* arg, tcp_pcb*, u16_t) {
    static_cast<Stream*>(arg)->Flush();
    return ERR_OK;
  }
  static void Err(void* arg, err_t err) {
    auto* s = static_cast<Stream*>(arg);
    s->pcb_ = nullptr;  // already freed by the stack
    s->SetError(err == ERR_ABRT ? "overlay: connection aborted" : "overlay: connection reset");
    s->Detach();
  }
  static err_t Poll(void* arg, tcp_pcb*) {
    auto* s = static_cast<Stream*>(arg);
    if (SystemClock().Now() >= s->linger_until_) {
      s->Abort("overlay: connection did not drain in time");
      // lwIP requires this value from a callback that aborted its own pcb, so that it does not
      // touch the freed memory.
      return ERR_ABRT;
    }
    s->Flush();
    return ERR_OK;
  }
};

std::shared_ptr<Stream> Stream::Attach(std::shared_ptr<NetStack> stack, tcp_pcb* pcb, Done done) {
  auto s = std::shared_ptr<Stream>(new Stream(std::move(stack)));
  s->pcb_ = pcb;
  s->done_ = std::move(done);
  s->self_ = s;
  s->Hook();
  return s;
}

void Stream::Hook() {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &StreamCallbacks::Recv);
  tcp_sent(pcb_, &StreamCallbacks::Sent);
  tcp_err(pcb_, &StreamCallbacks::Err);
  tcp_poll(pcb_, &StreamCallbacks::Poll, 2);  // every second
}

void Stream::Unhook() {
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  tcp_poll(pcb_, nullptr, 0);
}

void Stream::Detach() {
  // Emptying self_ makes a second call return early, so done_ runs at most once. `keep` holds the
  // object alive until this function ends.
  std::shared_ptr<Stream> keep = std::move(self_);
  if (!keep) return;
  pcb_ = nullptr;
  if (done_) done_(this);
}

void Stream::SetError(std::string why) {
  {
    std::lock_guard lock(mu_);
    // The first error is kept; later ones are usually just its consequences.
    if (!error_) error_ = std::move(why);
  }
  cv_.notify_all();
}

void Stream::Connected() {
  {
    std::lock_guard lock(mu_);
    connected_ = true;
  }
  cv_.notify_all();
}

void Stream::Abort(std::string why) {
  if (pcb_) {
    // tcp_abort calls the error callback, which would record its own message and detach before the
    // given reason is stored.
    Unhook();
    tcp_abort(pcb_);
    pcb_ = nullptr;
  }
  SetError(std::move(why));
  Detach();
}

void Stream::Flush() {
  if (!pcb_) return;
  bool close = false;
  {
    std::lock_guard lock(mu_);
    const std::size_t n = std::min<std::size_t>(tx_.size(), tcp_sndbuf(pcb_));
    // The copy flag lets lwIP keep its own copy, so the bytes can be erased at once. If the write
    // fails they stay in tx_ for a later Flush.
    if (n > 0 && tcp_write(pcb_, tx_.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) == ERR_OK)
      tx_.erase(0, n);
    close = closing_ && tx_.empty();
  }
  cv_.notify_all();
  tcp_output(pcb_);
  if (!close) return;
  // After a successful close the pcb belongs to lwIP alone, so it must no longer point at this
  // stream.
  Unhook();
  if (tcp_close(pcb_) != ERR_OK) {
    Hook();  // out of memory: the next poll tries again
    return;
  }
  Detach();
}

Status Stream::WaitConnected(TimePoint deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return connected_ || error_.has_value(); });
  // Tested before the error: a connection that was made and then failed counts as connected, and
  // the next Read or Write may report the failure.
  if (connected_) return {};
  if (error_) return Fail(Error(*error_));
  return Failf("timed out");
}

class StreamConn : public net::Conn {
 public:
  explicit StreamConn(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  ~StreamConn() override { Close(); }

  Result<std::size_t> Read(std::span<char> out) override {
    if (out.empty()) return 0;
    std::unique_lock lock(s_->mu_);
    for (;;) {
      if (closed_) return Failf("overlay: use of closed stream");
      // Buffered bytes come before end of stream, errors and the deadline, so data that arrived
      // ahead of them is still delivered.
      if (!s_->rx_.empty()) {
        const std::size_t n = std::min(out.size(), s_->rx_.size());
        std::copy_n(s_->rx_.data(), n, out.data());
        s_->rx_.erase(0, n);
        lock.unlock();
        // The captured pointer keeps the stream alive even if the connection object is gone by the
        // time this runs. pcb_ is tested then because it may have been cleared meanwhile.
        s_->stack_->Post([s = s_, n] {
          if (s->pcb_) GiveBack(s->pcb_, n);
        });
        return n;
      }
      if (s_->rx_eof_) return Fail(net::ErrEOF());
      if (s_->error_) return Fail(Error(*s_->error_));
      if (SystemClock().Now() >= s_->deadline_) return Fail(net::ErrDeadlineExceeded());
      s_->cv_.wait_until(lock, s_->deadline_);
    }
  }

  // Success means the data is queued, not that it was sent. After an error, a first part may
  // already be in the queue.
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      std::unique_lock lock(s_->mu_);
      if (closed_) return Failf("overlay: use of closed stream");
      if (s_->error_) return Fail(Error(*s_->error_));
      if (SystemClock().Now() >= s_->deadline_) return Fail(net::ErrDeadlineExceeded());
      const std::size_t room = kMaxStreamBuffer - std::min(kMaxStreamBuffer, s_->tx_.size());
      if (room == 0) {
        s_->cv_.wait_until(lock, s_->deadline_);
        continue;
      }
      const std::size_t n = std::min(room, data.size());
      s_->tx_.append(data.substr(0, n));
      data.remove_prefix(n);
      lock.unlock();
      s_->stack_->Post([s = s_] { s->Flush(); });
    }
    return {};
  }

  Status SetDeadline(TimePoint t) override {
    {
      std::lock_guard lock(s_->mu_);
      s_->deadline_ = t;
    }
    // Wakes blocked reads and writes so that they look at the new deadline.
    s_->cv_.notify_all();
    return {};
  }

  void Close() override {
    std::size_t unread;
    {
      std::lock_guard lock(s_->mu_);
      if (closed_) return;
      closed_ = true;
      s_->closing_ = true;
      unread = s_->rx_.size();
      s_->rx_.clear();
    }
    s_->cv_.notify_all();
    // Close does not wait for the queue to drain. Flush closes the pcb once tx_ is empty, and Poll
    // aborts it if the linger time passes first.
    s_->stack_->Post([s = s_, unread] {
      if (!s->pcb_) return;
      // Window not given back would make the stack reset instead of close.
      GiveBack(s->pcb_, unread);
      s->linger_until_ = SystemClock().Now() + kLingerTime;
      s->Flush();
    });
  }

 private:
  std::shared_ptr<Stream> s_;
  bool closed_ = false;  // guarded by s_->mu_
};

std::unique_ptr<net::Conn> Stream::MakeConn() { return std::make_unique<StreamConn>(shared_from_this()); }

}  // namespace brenvix::overlay
