#include "platform/derp/websocket_conn.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/core/text.h"
#include "platform/net/conn.h"

namespace brenvix::derp {

bool ValidCloseCode(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  // 1004 is reserved; 1005 and 1006 only stand for a close without a code.
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

namespace {

using namespace websocket;

// How long a close waits for the write in flight before the connection goes.
constexpr Duration kCloseGrace = std::chrono::seconds(2);
// A write buffer grown past this by a large message is not kept.
constexpr std::size_t kKeptWriteBuffer = 128 << 10;

void AppendFrame(std::string& out, unsigned char opcode, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  out.append(payload);
}

// Unmasks `n` bytes, the first at `pos` in the mask's cycle.
void Xor(char* out, const char* in, std::size_t n, const std::array<unsigned char, 4>& mask,
         unsigned& pos) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(in[i] ^ static_cast<char>(mask[(pos + i) & 3]));
  }
  pos = static_cast<unsigned>((pos + n) & 3);
}

std::string CodePayload(unsigned code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

Error Closed() { return Error("websocket: connection closed"); }

// Runs on the inner connection's I/O thread, like its user.
class WebSocketConn final : public http::AsyncConn,
                            public std::enable_shared_from_this<WebSocketConn> {
 public:
  explicit WebSocketConn(std::shared_ptr<http::AsyncConn> inner)
      : inner_(std::move(inner)),
        early_(inner_->TakeBuffered()),
        raw_(std::make_unique<char[]>(kReadBufferSize)) {}

  // What the server read past the request is framing, decoded by AsyncRead.
  std::string TakeBuffered() override { return {}; }

  void AsyncRead(std::span<char> buf, ReadHandler done) override { Read(buf, std::move(done)); }

  void AsyncWrite(std::string_view data, WriteHandler done) override {
    if (failed_ || closing_)
      return LaterWrite(std::move(done), Fail(failed_ ? *failed_ : Closed()));
    if (!writing_) return StartWrite(data, std::move(done));
    auto parked = parked_.lock();
    if (!parked || parked->write) {
      return LaterWrite(std::move(done), Failf("websocket: one write at a time"));
    }
    parked->write.emplace(data, std::move(done));
  }

  void SetDeadline(Duration d) override { inner_->SetDeadline(d); }
  void SetWriteTimeout(Duration d) override { inner_->SetWriteTimeout(d); }
  void Post(std::function<void()> f) override { inner_->Post(std::move(f)); }
  std::shared_ptr<Timer> After(Duration d, std::function<void()> f) override {
    return inner_->After(d, std::move(f));
  }
  void Offload(std::function<void()> f) override { inner_->Offload(std::move(f)); }

  // A write still in flight (a close frame among it) goes out first, within
  // a moment.
  void Close() override {
    inner_->Post([self = shared_from_this()] {
      if (self->writing_) {
        self->closing_ = true;
        self->inner_->SetDeadline(kCloseGrace);
        return;
      }
      if (!self->failed_) self->failed_ = Closed();
      self->inner_->Close();
    });
  }

 private:
  // What waits for the write in flight: a write of the user's, and a read
  // that needs more bytes while a control frame cannot be written. Owned by
  // that write's callback only.
  struct Parked {
    std::optional<std::pair<std::string_view, WriteHandler>> write;
    std::optional<std::pair<std::span<char>, ReadHandler>> read;
  };

  // Completes outside the caller's call, as the inner connection would.
  void LaterRead(ReadHandler done, Result<std::size_t> r) {
    inner_->Post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }
  void LaterWrite(WriteHandler done, Status st) {
    inner_->Post([done = std::move(done), st = std::move(st)]() mutable { done(std::move(st)); });
  }

  std::size_t Buffered() const { return end_ - start_; }

  void Read(std::span<char> buf, ReadHandler done) {
    for (;;) {
      if (failed_) return LaterRead(std::move(done), Fail(*failed_));
      if (remaining_ > 0 && Buffered() > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), remaining_, Buffered()}));
        Unmask(buf.data(), raw_.get() + start_, n);
        start_ += n;
        remaining_ -= n;
        return LaterRead(std::move(done), n);
      }
      if (read_error_) return LaterRead(std::move(done), Fail(*read_error_));
      if (buf.empty()) return LaterRead(std::move(done), std::size_t{0});
      if (remaining_ == 0) {
        auto taken = NextFrame();
        if (!taken) return LaterRead(std::move(done), Fail(taken.error()));
        if (*taken) continue;
      }
      // More bytes are needed from the client.
      if (start_ == end_) start_ = end_ = 0;
      if (start_ > 0) {
        std::memmove(raw_.get(), raw_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (early_at_ < early_.size()) {
        const std::size_t n = std::min(kReadBufferSize - end_, early_.size() - early_at_);
        std::memcpy(raw_.get() + end_, early_.data() + early_at_, n);
        end_ += n;
        early_at_ += n;
        if (early_at_ == early_.size()) std::string().swap(early_);
        continue;
      }
      // A pong or close that cannot be written yet: no more is read until
      // the write in flight is done.
      if (pong_ || close_) {
        if (auto parked = parked_.lock()) {
          parked->read.emplace(buf, std::move(done));
          return;
        }
      }
      if (remaining_ > 0) {
        // Payload goes straight to the caller's buffer.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
        inner_->AsyncRead(buf.first(want), [self = shared_from_this(), buf,
                                            done = std::move(done)](Result<std::size_t> n) mutable {
          if (!n) return done(Fail(n.error()));
          if (*n == 0) return done(Fail(net::ErrEOF()));
          self->Unmask(buf.data(), buf.data(), *n);
          self->remaining_ -= *n;
          done(*n);
        });
        return;
      }
      inner_->AsyncRead(
          std::span<char>(raw_.get() + end_, kReadBufferSize - end_),
          [self = shared_from_this(), buf, done = std::move(done)](Result<std::size_t> n) mutable {
            if (!n) return done(Fail(n.error()));
            if (*n == 0) return done(Fail(net::ErrEOF()));
            self->end_ += *n;
            self->Read(buf, std::move(done));
          });
      return;
    }
  }

  void Unmask(char* out, const char* in, std::size_t n) { Xor(out, in, n, mask_, mask_pos_); }

  // Takes one frame header (and a control frame whole) from the buffer:
  // true when one was taken, false when more bytes are needed.
  Result<bool> NextFrame() {
    const std::size_t have = Buffered();
    if (have < 2) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(raw_.get() + start_);
    const bool fin = (h[0] & 0x80) != 0;
    const unsigned char opcode = h[0] & 0x0f;
    const bool control = (opcode & 0x8) != 0;
    std::uint64_t len = h[1] & 0x7f;
    std::size_t at = 2;
    if ((h[0] & 0x70) != 0) return Fail(Refuse(kProtocolError, "websocket: reserved bits set"));
    // Every frame a client sends is masked.
    if ((h[1] & 0x80) == 0) return Fail(Refuse(kProtocolError, "websocket: unmasked client frame"));
    if (control && (!fin || len > kMaxControlPayload)) {
      return Fail(Refuse(kProtocolError, "websocket: bad control frame"));
    }
    if (len >= 126) {
      const std::size_t n = len == 126 ? 2 : 8;
      if (have < at + n) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | h[at + i];
      at += n;
      if (len >> 63) return Fail(Refuse(kProtocolError, "websocket: frame length out of range"));
    }
    if (have < at + 4) return false;
    std::array<unsigned char, 4> mask;
    std::memcpy(mask.data(), h + at, 4);
    at += 4;
    switch (opcode) {
      case kBinary:
      case kContinuation:
        if ((opcode == kBinary) == in_message_) {
          return Fail(Refuse(kProtocolError, "websocket: unexpected continuation"));
        }
        in_message_ = !fin;
        remaining_ = len;
        mask_ = mask;
        mask_pos_ = 0;
        start_ += at;
        return true;
      case kText:
        return Fail(Refuse(kUnsupportedData, "websocket: text message on a binary stream"));
      case kClose:
      case kPing:
      case kPong: {
        if (have < at + len) return false;
        std::array<char, kMaxControlPayload> body;
        unsigned pos = 0;
        Xor(body.data(), raw_.get() + start_ + at, len, mask, pos);
        start_ += at + len;
        const std::string_view payload(body.data(), len);
        if (opcode == kPing) {
          // A newer ping replaces the one not yet answered.
          pong_.emplace(payload);
          Flush();
        } else if (opcode == kClose) {
          HandleClose(payload);
        }
        return true;
      }
      default:
        return Fail(Refuse(kProtocolError, "websocket: unknown opcode"));
    }
  }

  // Answers the client's close (with its code when that is one a peer may
  // send in valid text, else as a protocol error) and ends the stream.
  void HandleClose(std::string_view payload) {
    if (payload.empty()) {
      close_.emplace();
      read_error_ = net::ErrEOF();
    } else if (payload.size() < 2 ||
               !ValidCloseCode(static_cast<unsigned char>(payload[0]) << 8 |
                               static_cast<unsigned char>(payload[1])) ||
               !text::IsValidUtf8(payload.substr(2))) {
      close_ = CodePayload(kProtocolError);
      read_error_ = Error("websocket: bad close frame");
    } else {
      close_ = std::string(payload.substr(0, 2));
      read_error_ = net::ErrEOF();
    }
    Flush();
  }

  Error Refuse(unsigned code, std::string_view why) {
    close_ = CodePayload(code);
    read_error_ = Error(std::string(why));
    Flush();
    return *read_error_;
  }

  void Flush() {
    if (!writing_ && !failed_ && (pong_ || close_)) StartWrite({}, {});
  }

  // One inner write: the waiting pong, the user's message, the close frame
  // (after which nothing more is written).
  void StartWrite(std::string_view data, WriteHandler done) {
    out_.clear();
    if (pong_) {
      AppendFrame(out_, kPong, *pong_);
      pong_.reset();
    }
    if (done) AppendFrame(out_, kBinary, data);
    const bool closes = close_.has_value();
    if (closes) {
      AppendFrame(out_, kClose, *close_);
      close_.reset();
      closing_ = true;
    }
    writing_ = true;
    auto parked = std::make_shared<Parked>();
    parked_ = parked;
    inner_->AsyncWrite(
        out_, [self = shared_from_this(), parked, done = std::move(done)](Status st) mutable {
          Parked p = std::move(*parked);
          self->Wrote(std::move(st), std::move(done), std::move(p));
        });
  }

  void Wrote(Status st, WriteHandler done, Parked p) {
    writing_ = false;
    if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);
    if (!st) {
      // Everything waiting fails with the write, so nothing holds on to
      // its callbacks.
      failed_ = st.error();
      pong_.reset();
      close_.reset();
      if (done) done(st);
      if (p.write) p.write->second(st);
      if (p.read) p.read->second(Fail(st.error()));
      return;
    }
    if (closing_) {
      if (!failed_) failed_ = Closed();
      inner_->Close();
      if (done) done(st);
      if (p.write) p.write->second(Fail(*failed_));
      if (p.read) p.read->second(Fail(read_error_ ? *read_error_ : *failed_));
      return;
    }
    if (done) done(st);
    if (p.write) {
      StartWrite(p.write->first, std::move(p.write->second));
    } else {
      Flush();
    }
    if (p.read) Read(p.read->first, std::move(p.read->second));
  }

  const std::shared_ptr<http::AsyncConn> inner_;
  // Client bytes the HTTP server had read past the request.
  std::string early_;
  std::size_t early_at_ = 0;
  // Raw client bytes; [start_, end_) not yet decoded.
  std::unique_ptr<char[]> raw_;
  std::size_t start_ = 0, end_ = 0;
  std::uint64_t remaining_ = 0;  // payload bytes of the data frame being read
  std::array<unsigned char, 4> mask_{};
  unsigned mask_pos_ = 0;
  bool in_message_ = false;
  std::optional<Error> read_error_;  // the stream has ended (close or protocol error)

  std::optional<std::string> pong_, close_;  // waiting to be written
  std::string out_;                          // the write in flight
  bool writing_ = false;
  bool closing_ = false;  // the connection closes once the write in flight is done
  std::optional<Error> failed_;
  std::weak_ptr<Parked> parked_;
};

}  // namespace

std::shared_ptr<http::AsyncConn> NewWebSocketConn(std::shared_ptr<http::AsyncConn> inner) {
  return std::make_shared<WebSocketConn>(std::move(inner));
}

}  // namespace brenvix::derp
