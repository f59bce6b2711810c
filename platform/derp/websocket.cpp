#include "platform/derp/websocket.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/text.h"
#include "platform/derp/http_handlers.h"
#include "platform/http/headers.h"

namespace brenvix::derp {
namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : unsigned char {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes (RFC 6455 section 7.4.1).
constexpr unsigned kProtocolError = 1002;
constexpr unsigned kUnsupportedData = 1003;

// Whether the comma-separated subprotocol list names "derp" (tokens are
// case-sensitive).
bool OffersDerp(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (text::TrimBlanks(list.substr(0, comma)) == kWebSocketSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The relay's stream over WebSocket binary messages: what the client sends
// in binary (and continuation) frames is read as one byte stream, and every
// write goes out as one binary message. Pings are answered; a close ends
// the stream. Runs on the inner connection's I/O thread, like its user.
class WebSocketConn : public http::AsyncConn, public std::enable_shared_from_this<WebSocketConn> {
 public:
  explicit WebSocketConn(std::shared_ptr<http::AsyncConn> inner)
      : inner_(std::move(inner)), raw_(inner_->TakeBuffered()) {}

  // What the server read past the request is WebSocket framing, decoded
  // by AsyncRead.
  std::string TakeBuffered() override { return {}; }

  void AsyncRead(std::span<char> buf, ReadHandler done) override {
    for (;;) {
      if (closed_) return Later(std::move(done), Fail(net::ErrEOF()));
      if (remaining_ > 0 && pos_ < raw_.size()) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({buf.size(), remaining_, raw_.size() - pos_}));
        for (std::size_t i = 0; i < n; ++i) {
          buf[i] = static_cast<char>(raw_[pos_ + i] ^ static_cast<char>(mask_[mask_pos_++ & 3]));
        }
        pos_ += n;
        remaining_ -= n;
        Compact();
        return Later(std::move(done), n);
      }
      if (remaining_ == 0) {
        auto st = NextFrame();
        if (!st) return Later(std::move(done), Fail(st.error()));
        if (*st) continue;  // a frame was taken; look again
      }
      // More raw bytes are needed.
      const std::size_t have = raw_.size();
      raw_.resize(have + kRawChunk);
      inner_->AsyncRead(std::span<char>(raw_.data() + have, kRawChunk),
                        [self = shared_from_this(), buf, have,
                         done = std::move(done)](Result<std::size_t> n) mutable {
                          self->raw_.resize(have + (n ? *n : 0));
                          if (!n || *n == 0) return done(n ? Fail(net::ErrEOF()) : Fail(n.error()));
                          self->AsyncRead(buf, std::move(done));
                        });
      return;
    }
  }

  void AsyncWrite(std::string_view data, WriteHandler done) override {
    Queue(kBinary, data, std::move(done));
  }

  void SetDeadline(Duration d) override { inner_->SetDeadline(d); }
  void SetWriteTimeout(Duration d) override { inner_->SetWriteTimeout(d); }
  void Post(std::function<void()> f) override { inner_->Post(std::move(f)); }
  std::shared_ptr<Timer> After(Duration d, std::function<void()> f) override {
    return inner_->After(d, std::move(f));
  }
  void Offload(std::function<void()> f) override { inner_->Offload(std::move(f)); }
  // A close frame still being written goes out first, within a moment.
  void Close() override {
    inner_->Post([self = shared_from_this()] {
      if (!self->writing_ && self->pending_.empty()) return self->inner_->Close();
      self->closing_ = true;
      self->inner_->SetDeadline(std::chrono::seconds(2));
    });
  }

 private:
  static constexpr std::size_t kRawChunk = 4096;

  // Completes a read outside the current call stack, as the inner
  // connection would.
  void Later(ReadHandler done, Result<std::size_t> r) {
    inner_->Post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }

  void Compact() {
    if (pos_ == raw_.size()) {
      raw_.clear();
      pos_ = 0;
    } else if (pos_ > kRawChunk) {
      raw_.erase(0, pos_);
      pos_ = 0;
    }
  }

  // Takes one frame header (and a control frame's payload) from the raw
  // bytes: true when one was taken, false when more bytes are needed.
  Result<bool> NextFrame() {
    const std::string_view in = std::string_view(raw_).substr(pos_);
    if (in.size() < 2) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(in.data());
    const bool fin = (h[0] & 0x80) != 0;
    const unsigned char opcode = h[0] & 0x0f;
    std::uint64_t len = h[1] & 0x7f;
    std::size_t at = 2;
    if ((h[0] & 0x70) != 0) return Fail(Refuse(kProtocolError, "websocket: reserved bits set"));
    // Every frame a client sends is masked.
    if ((h[1] & 0x80) == 0) return Fail(Refuse(kProtocolError, "websocket: unmasked client frame"));
    if (len >= 126) {
      const std::size_t n = len == 126 ? 2 : 8;
      if (in.size() < at + n) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | h[at + i];
      at += n;
      if (len >> 63) return Fail(Refuse(kProtocolError, "websocket: frame length out of range"));
    }
    if (in.size() < at + 4) return false;
    std::array<unsigned char, 4> mask;
    std::memcpy(mask.data(), in.data() + at, 4);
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
        pos_ += at;
        return true;
      case kText:
        return Fail(Refuse(kUnsupportedData, "websocket: text message on a binary stream"));
      case kClose:
      case kPing:
      case kPong: {
        if (!fin || len > 125) return Fail(Refuse(kProtocolError, "websocket: bad control frame"));
        if (in.size() < at + len) return false;
        std::string body(in.substr(at, len));
        for (std::size_t i = 0; i < len; ++i) body[i] ^= static_cast<char>(mask[i & 3]);
        pos_ += at + len;
        Compact();
        if (opcode == kPing) Queue(kPong, body, {});
        if (opcode == kClose) {
          // Echo the peer's code, then end the stream.
          Queue(kClose, body.substr(0, std::min<std::size_t>(body.size(), 2)), {});
          closed_ = true;
        }
        return true;
      }
      default:
        return Fail(Refuse(kProtocolError, "websocket: unknown opcode"));
    }
  }

  Error Refuse(unsigned code, std::string_view why) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    Queue(kClose, std::string_view(payload, 2), {});
    closing_ = true;
    closed_ = true;
    return Error(std::string(why));
  }

  // Frames go out in the order queued, one inner write at a time.
  void Queue(unsigned char opcode, std::string_view payload, WriteHandler done) {
    std::string& out = pending_;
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
    if (done) pending_done_.push_back(std::move(done));
    Flush();
  }

  void Flush() {
    if (writing_ || pending_.empty()) return;
    writing_ = true;
    inflight_.swap(pending_);
    pending_.clear();
    inflight_done_.swap(pending_done_);
    pending_done_.clear();
    inner_->AsyncWrite(inflight_, [self = shared_from_this()](Status st) {
      self->writing_ = false;
      auto done = std::move(self->inflight_done_);
      self->inflight_done_.clear();
      for (auto& d : done) d(st);
      if (!st) return;
      if (self->closing_ && self->pending_.empty()) {
        self->inner_->Close();
        return;
      }
      self->Flush();
    });
  }

  const std::shared_ptr<http::AsyncConn> inner_;
  std::string raw_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  bool closing_ = false;  // close once the close frame is out
  bool in_message_ = false;
  std::uint64_t remaining_ = 0;
  std::array<unsigned char, 4> mask_{};
  std::uint64_t mask_pos_ = 0;
  std::string pending_, inflight_;
  std::vector<WriteHandler> pending_done_, inflight_done_;
  bool writing_ = false;
};

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64::Encode(std::span<const unsigned char>(digest, sizeof digest), base64::kStd);
}

http::HandlerFunc AddWebSocketSupport(std::shared_ptr<Server> server, http::HandlerFunc base) {
  return [server, base = std::move(base)](http::Exchange& ex) {
    const auto& h = ex.request().headers;
    // Only a request that names the "derp" subprotocol speaks the relay
    // protocol inside WebSocket messages.
    if (!http::EqualFold(h.Get("Upgrade"), "websocket") ||
        !OffersDerp(h.Get("Sec-WebSocket-Protocol")) || !ex.CanUpgrade()) {
      base(ex);
      return;
    }
    const std::string key(text::TrimBlanks(h.Get("Sec-WebSocket-Key")));
    if (ex.request().method != "GET" || key.empty() ||
        text::TrimBlanks(h.Get("Sec-WebSocket-Version")) != "13") {
      ex.SetHeader("Sec-WebSocket-Version", "13");
      ex.Data(400, "text/plain; charset=utf-8", "bad WebSocket handshake\n");
      return;
    }
    ex.writer().Header().Set("Upgrade", "websocket");
    ex.writer().Header().Set("Connection", "Upgrade");
    ex.writer().Header().Set("Sec-WebSocket-Accept", WebSocketAccept(key));
    ex.writer().Header().Set("Sec-WebSocket-Protocol", std::string(kWebSocketSubprotocol));
    ex.SetStatus(101);
    ex.writer().WriteHeaderNow();
    ConnInfo info = ConnInfoOf(ex.request());
    ex.UpgradeAsync([server, info](std::shared_ptr<http::AsyncConn> c) {
      server->Accept(std::make_shared<WebSocketConn>(std::move(c)), info);
    });
  };
}

}  // namespace brenvix::derp
