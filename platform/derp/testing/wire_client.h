// A relay client for tests that stands in for the overlay network's own
// node: written against the wire format alone (no code of the relay or of
// its client), it dials TCP, optionally TLS 1.3 with the relay's meta
// certificate, sends the upgrade request the node sends ("Derp-Fast-Start:
// 1" with the ClientInfo frame in the same write when it found the meta
// certificate), and reads frames with deadlines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace brenvix::derp::testing {

// Connect runs one relay handshake on a loopback socket: dial, optional TLS, upgrade request, then
// frames until the relay's sealed info opens. With fast start the relay key from the certificate
// seals ClientInfo at once; otherwise the key comes from the first frame after the 101 answer.
// Bytes read collect in buf_, from which ReadFrame cuts whole frames. Connect and Next set
// deadline_, which Wait turns into a poll time-out. Connect comes before Send or Next, and a
// failure leaves its reason in error().
class WireClient {
 public:
  struct Frame {
    std::uint8_t type = 0;
    std::string payload;
  };
  struct Options {
    bool tls = false;
    bool fast_start = true;  // used only when the TLS handshake allows it
    std::string host = "localhost";
    std::string json = R"({"version":2,"CanAckPings":true})";
    std::string extra_headers;  // "Name: value\r\n" lines
    // The ClientInfo frame in a write of its own right behind the request
    // (a TLS record of its own), not in the request's.
    bool split_hello = false;
  };

  static constexpr std::uint8_t kServerKey = 0x01, kClientInfo = 0x02, kServerInfo = 0x03,
                                kSendPacket = 0x04, kRecvPacket = 0x05, kKeepAlive = 0x06,
                                kPeerGone = 0x08, kPing = 0x12, kPong = 0x13;

  WireClient() {
    // libsodium has to be set up before the key pair is made; a repeated sodium_init returns 1, so
    // only a negative result is an error.
    if (sodium_init() < 0) error_ = "sodium_init";
    crypto_box_keypair(public_.data(), private_.data());
  }
  // Another connection of the same node.
  explicit WireClient(const WireClient& same_node) : WireClient() {
    // Replaces the fresh key pair from the delegated constructor; socket, TLS state and buffer
    // start empty, so the two clients share only the identity.
    public_ = same_node.public_;
    private_ = same_node.private_;
  }
  ~WireClient() { Close(); }
  WireClient& operator=(const WireClient&) = delete;

  std::string_view PublicKey() const {
    return {reinterpret_cast<const char*>(public_.data()), public_.size()};
  }
  const std::string& error() const { return error_; }
  // What the TLS handshake showed.
  int tls_version() const { return tls_version_; }
  bool found_meta_cert() const { return meta_version_ > 0; }
  int meta_version() const { return meta_version_; }
  bool used_fast_start() const { return fast_start_; }
  // Frames seen before ServerInfo (a ServerKey, with fast start).
  int frames_before_info() const { return frames_before_info_; }

  // Connects and completes the relay handshake; false with error() set.
  bool Connect(std::uint16_t port, const Options& o, std::chrono::milliseconds budget) {
    deadline_ = std::chrono::steady_clock::now() + budget;
    if (!Dial(port)) return false;
    if (o.tls && !HandshakeTLS(o.host)) return false;
    // ClientInfo is sealed to the relay's key, so it can go out unasked only if the certificate
    // already gave that key, which a positive meta_version_ implies.
    fast_start_ = o.tls && o.fast_start && tls_version_ >= TLS1_3_VERSION && meta_version_ > 0;
    std::string req = "GET /derp HTTP/1.1\r\nHost: " + o.host +
                      "\r\nUser-Agent: Go-http-client/1.1\r\nConnection: Upgrade\r\n"
                      "Upgrade: DERP\r\n" + o.extra_headers;
    if (fast_start_) req += "Derp-Fast-Start: 1\r\n";
    req += "\r\n";
    if (fast_start_) {
      // The node writes its ClientInfo right behind the request, unasked.
      if (o.split_hello) {
        if (!Write(req) || !Write(ClientInfoFrame(o.json))) return false;
      } else {
        req += ClientInfoFrame(o.json);
        if (!Write(req)) return false;
      }
    } else {
      if (!Write(req)) return false;
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        // Asking for one byte more than is held forces a new read per round, since the length of
        // the head is not known in advance.
        if (!Fill(buf_.size() + 1)) return Failed("reading upgrade answer: " + error_);
        head = buf_;
      }
      const std::size_t end = head.find("\r\n\r\n") + 4;
      if (head.rfind("HTTP/1.1 101", 0) != 0) return Failed("no 101: " + head.substr(0, 40));
      // Drops the head alone: relay frames may have arrived in the same read and are ReadFrame's
      // next input.
      buf_.erase(0, end);
      auto key = ReadFrame();
      if (!key || key->type != kServerKey || key->payload.size() < 40 ||
          key->payload.compare(0, 8, "DERP\xF0\x9F\x94\x91") != 0) {
        return Failed("bad server key frame");
      }
      std::memcpy(server_key_.data(), key->payload.data() + 8, 32);
      if (!Write(ClientInfoFrame(o.json))) return false;
    }
    for (;;) {
      auto f = ReadFrame();
      if (!f) return Failed("waiting for server info: " + error_);
      // With fast start the key is already known, so a ServerKey frame is counted and skipped; on
      // the ordinary path it was read above, and a second one fails below.
      if (f->type == kServerKey && fast_start_) {
        ++frames_before_info_;
        continue;
      }
      if (f->type != kServerInfo) return Failed("first frame is not server info");
      // The payload is a 24-byte nonce, then the box with its 16-byte tag. Under 40 bytes the
      // subtraction below would wrap; 60 bytes give 20 of plain text.
      if (f->payload.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES)
        return Failed("short server info");
      std::string plain(f->payload.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES, '\0');
      const auto* p = reinterpret_cast<const unsigned char*>(f->payload.data());
      if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                               p + crypto_box_NONCEBYTES,
                               f->payload.size() - crypto_box_NONCEBYTES, p, server_key_.data(),
                               private_.data()) != 0) {
        return Failed("server info box does not open");
      }
      server_info_ = plain;
      return true;
    }
  }

  const std::string& server_info() const { return server_info_; }

  bool Send(std::uint8_t type, std::string_view payload) {
    return Write(FrameBytes(type, payload));
  }
  // Key and packet are joined with no length between them, so `dst` must be the full 32 raw bytes
  // that PublicKey() gives.
  bool SendPacket(std::string_view dst, std::string_view packet) {
    return Send(kSendPacket, std::string(dst).append(packet));
  }

  // The next frame within `wait`; nullopt on time-out or a closed stream
  // (closed() tells which).
  std::optional<Frame> Next(std::chrono::milliseconds wait) {
    deadline_ = std::chrono::steady_clock::now() + wait;
    return ReadFrame();
  }
  bool closed() const { return closed_; }

  // SSL_set_fd leaves the descriptor with the caller, so it is closed separately, after the TLS
  // object that uses it. Resetting the handles lets the destructor run after an explicit Close.
  void Close() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  static std::string FrameBytes(std::uint8_t type, std::string_view payload) {
    std::string f(5, '\0');
    f[0] = static_cast<char>(type);
    // The length leaves out the 5-byte header and goes high byte first: 300 bytes give 0, 0, 1,
    // 44.
    const auto n = static_cast<std::uint32_t>(payload.size());
    f[1] = static_cast<char>(n >> 24);
    f[2] = static_cast<char>(n >> 16);
    f[3] = static_cast<char>(n >> 8);
    f[4] = static_cast<char>(n);
    return f.append(payload);
  }

 private:
  bool Failed(std::string why) {
    error_ = std::move(why);
    return false;
  }

  int RemainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    // Held at 0 once the deadline has passed, because poll takes a negative time-out as waiting
    // without end.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

  bool Dial(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return Failed(std::string("connect: ") + std::strerror(errno));
    // Sends small writes at once; otherwise a second one, such as a split ClientInfo, could be
    // held back until the first is acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  bool Wait(short events) {
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, RemainingMs());
    if (r <= 0) return Failed("timed out");
    return true;
  }

  bool HandshakeTLS(const std::string& host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    ssl_ = SSL_new(ctx_);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set_fd(ssl_, fd_);
    for (;;) {
      const int r = SSL_connect(ssl_);
      if (r == 1) break;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ && Wait(POLLIN)) continue;
      if (e == SSL_ERROR_WANT_WRITE && Wait(POLLOUT)) continue;
      return Failed("tls handshake failed");
    }
    tls_version_ = SSL_version(ssl_);
    // The node looks for the meta certificate only where the certificate
    // message is encrypted.
    if (tls_version_ < TLS1_3_VERSION) return true;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      char cn[256] = {};
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn) <= 0)
        continue;
      const std::string_view name(cn);
      // "derpkey" is 7 characters and the 64 after it are the 32-byte key in hex, so a name of
      // another length is passed over.
      if (!name.starts_with("derpkey") || name.size() != 7 + 64) continue;
      std::size_t bin_len = 0;
      if (sodium_hex2bin(server_key_.data(), 32, cn + 7, 64, nullptr, &bin_len, nullptr) != 0 ||
          bin_len != 32)
        continue;
      BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
      const int bits = BN_num_bits(serial);
      const long v = static_cast<long>(BN_get_word(serial));
      BN_free(serial);
      // The version has to fit one byte and not be 0, which stands for "none found": serial 2
      // gives version 2, while 256 needs 9 bits and is passed over.
      if (bits > 8 || v == 0) continue;
      meta_version_ = static_cast<int>(v);
      break;
    }
    return true;
  }

  std::string ClientInfoFrame(const std::string& json) {
    std::array<unsigned char, crypto_box_NONCEBYTES> nonce;
    // A nonce must not repeat under one key pair, so each frame draws a new one and carries it in
    // the clear for the relay to open the box.
    randombytes_buf(nonce.data(), nonce.size());
    std::string sealed(json.size() + crypto_box_MACBYTES, '\0');
    if (crypto_box_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                        reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                        nonce.data(), server_key_.data(), private_.data()) != 0) {
      error_ = "crypto_box_easy";
    }
    // The default 32-byte JSON makes a payload of 32 + 24 + (32 + 16) = 104 bytes.
    std::string payload(PublicKey());
    payload.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    payload += sealed;
    return FrameBytes(kClientInfo, payload);
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
          const int e = SSL_get_error(ssl_, n);
          if ((e == SSL_ERROR_WANT_WRITE && Wait(POLLOUT)) ||
              (e == SSL_ERROR_WANT_READ && Wait(POLLIN)))
            continue;
          return Failed("tls write failed");
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which by default ends the process.
        n = static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
        if (n <= 0) return Failed("write failed");
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the buffer holds `need` bytes.
  bool Fill(std::size_t need) {
    char chunk[16384];
    while (buf_.size() < need) {
      int n;
      // Bytes OpenSSL has already decrypted do not make the socket readable, so polling first
      // could time out with data at hand.
      if (ssl_ && SSL_pending(ssl_) > 0) {
        n = SSL_read(ssl_, chunk, sizeof chunk);
      } else {
        if (!Wait(POLLIN)) return false;
        n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                 : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      }
      if (n <= 0) {
        if (ssl_) {
          const int e = SSL_get_error(ssl_, n);
          // The socket had bytes but no application data yet, such as a TLS 1.3 session ticket or
          // part of a record; wait again.
          if (e == SSL_ERROR_WANT_READ) continue;
        }
        // Set on end of stream or a read error but not on a time-out, which returns above;
        // closed() tells the two apart by this.
        closed_ = true;
        return Failed("connection closed");
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The header stays in buf_ until the payload is there too, so after a time-out midway a later
  // call starts at the same frame.
  std::optional<Frame> ReadFrame() {
    if (!Fill(5)) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(buf_.data());
    const std::size_t len =
        std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 | std::size_t(h[3]) << 8 | h[4];
    // The limit is 1,048,576 payload bytes, checked before the payload is awaited, so a huge
    // length cannot make the buffer grow to match.
    if (len > (1u << 20)) {
      Failed("frame too large");
      return std::nullopt;
    }
    if (!Fill(5 + len)) return std::nullopt;
    Frame f{h[0], buf_.substr(5, len)};
    buf_.erase(0, 5 + len);
    return f;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::array<unsigned char, 32> public_{}, private_{}, server_key_{};
  std::chrono::steady_clock::time_point deadline_{};
  std::string buf_;
  std::string error_;
  std::string server_info_;
  int tls_version_ = 0;
  int meta_version_ = 0;
  bool fast_start_ = false;
  bool closed_ = false;
  int frames_before_info_ = 0;
};

}  // namespace brenvix::derp::testing
