#include "platform/derp/websocket.h"

#include <openssl/sha.h>

#include <array>
#include <mutex>

#include "platform/core/base64.h"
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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated subprotocol list names "derp" (tokens are
// case-sensitive).
bool OffersDerp(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (Trim(list.substr(0, comma)) == kWebSocketSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The relay's stream over WebSocket binary messages: what the client sends
// in binary (and continuation) frames is read as one byte stream, and every
// write goes out as one binary message. Pings are answered; a close ends
// the stream.
class WebSocketConn : public net::Conn {
 public:
  explicit WebSocketConn(std::unique_ptr<http::Conn> c) : c_(std::move(c)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (closed_) return Fail(net::ErrEOF());
      if (remaining_ > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
        auto n = ReadSome(buf.first(want));
        if (!n) return Fail(n.error());
        for (std::size_t i = 0; i < *n; ++i) buf[i] ^= static_cast<char>(mask_[mask_pos_++ & 3]);
        remaining_ -= *n;
        return *n;
      }
      if (auto st = NextFrame(); !st) return Fail(st.error());
    }
  }

  Status Write(std::string_view data) override { return WriteFrame(kBinary, data); }
  // The relay bounds the handshake and each write itself.
  Status SetDeadline(TimePoint) override { return {}; }
  void Close() override { c_->Close(); }

 private:
  Result<std::size_t> ReadSome(std::span<char> buf) {
    auto n = c_->Read(buf);
    if (!n) {
      if (n.error().Message() == "EOF") return Fail(net::ErrEOF());
      return Fail(n.error());
    }
    if (*n == 0) return Fail(net::ErrEOF());
    return *n;
  }

  Status ReadFull(unsigned char* p, std::size_t len) {
    while (len > 0) {
      auto n = ReadSome(std::span<char>(reinterpret_cast<char*>(p), len));
      if (!n) return Fail(n.error());
      p += *n;
      len -= *n;
    }
    return {};
  }

  // Reads frame headers until a data frame with payload starts (its
  // payload is then read by Read), answering control frames on the way.
  Status NextFrame() {
    unsigned char h[2];
    if (auto st = ReadFull(h, 2); !st) return st;
    const bool fin = (h[0] & 0x80) != 0;
    const unsigned char opcode = h[0] & 0x0f;
    std::uint64_t len = h[1] & 0x7f;
    if ((h[0] & 0x70) != 0) return Refuse(kProtocolError, "websocket: reserved bits set");
    // Every frame a client sends is masked.
    if ((h[1] & 0x80) == 0) return Refuse(kProtocolError, "websocket: unmasked client frame");
    if (len >= 126) {
      unsigned char ext[8];
      const std::size_t n = len == 126 ? 2 : 8;
      if (auto st = ReadFull(ext, n); !st) return st;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
      if (len >> 63) return Refuse(kProtocolError, "websocket: frame length out of range");
    }
    if (auto st = ReadFull(mask_.data(), 4); !st) return st;
    mask_pos_ = 0;
    switch (opcode) {
      case kBinary:
      case kContinuation:
        if ((opcode == kBinary) == in_message_) {
          return Refuse(kProtocolError, "websocket: unexpected continuation");
        }
        in_message_ = !fin;
        remaining_ = len;
        return {};
      case kText:
        return Refuse(kUnsupportedData, "websocket: text message on a binary stream");
      case kClose:
      case kPing:
      case kPong: {
        if (!fin || len > 125) return Refuse(kProtocolError, "websocket: bad control frame");
        std::array<unsigned char, 125> payload;
        if (auto st = ReadFull(payload.data(), len); !st) return st;
        for (std::size_t i = 0; i < len; ++i) payload[i] ^= mask_[i & 3];
        const std::string_view body(reinterpret_cast<const char*>(payload.data()), len);
        if (opcode == kPing) return WriteFrame(kPong, body);
        if (opcode == kClose) {
          // Echo the peer's code, then end the stream.
          (void)WriteFrame(kClose, body.substr(0, std::min<std::size_t>(body.size(), 2)));
          closed_ = true;
        }
        return {};
      }
      default:
        return Refuse(kProtocolError, "websocket: unknown opcode");
    }
  }

  Status Refuse(unsigned code, std::string_view why) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    (void)WriteFrame(kClose, std::string_view(payload, 2));
    c_->Close();
    closed_ = true;
    return Failf("{}", why);
  }

  Status WriteFrame(unsigned char opcode, std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
      frame.push_back(static_cast<char>(126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
    } else {
      frame.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
    }
    frame.append(payload);
    // Pongs come from the reading thread while the relay writes from its own.
    std::lock_guard lock(write_mu_);
    return c_->Write(frame);
  }

  std::unique_ptr<http::Conn> c_;
  std::mutex write_mu_;
  // Reading state, touched only by the one reader.
  bool closed_ = false;
  bool in_message_ = false;
  std::uint64_t remaining_ = 0;
  std::array<unsigned char, 4> mask_{};
  std::uint64_t mask_pos_ = 0;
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
        !OffersDerp(h.Get("Sec-WebSocket-Protocol"))) {
      base(ex);
      return;
    }
    const std::string key(Trim(h.Get("Sec-WebSocket-Key")));
    if (ex.request().method != "GET" || key.empty() ||
        Trim(h.Get("Sec-WebSocket-Version")) != "13") {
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
    std::string ip = ex.request().remote_ip;
    // The HTTP server runs this on a thread of its own and waits for it.
    ex.Upgrade([server, ip](std::unique_ptr<http::Conn> c) {
      server->Accept(std::make_unique<WebSocketConn>(std::move(c)), ip);
    });
  };
}

}  // namespace brenvix::derp
