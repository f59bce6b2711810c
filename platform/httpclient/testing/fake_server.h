// A small threaded HTTP/1.1 server over plain sockets (optionally TLS) for
// tests: binds 127.0.0.1 on a free port, records every request as it
// arrived on the wire, and answers through a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brenvix::httpclient::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent ("/a/b?x=1")
  std::string version;
  // Header lines in arrival order, names as written.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;     // request line, header block and body, byte for byte
  int connection = 0;  // index of the connection it came on

  // The first value of `name` (case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  std::string Path() const;   // target without query
  std::string Query() const;  // after "?", or ""
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Close the connection without answering.
  bool drop = false;
  // Leave out the Content-Length header (then the connection closes after
  // the body).
  bool no_content_length = false;

  static FakeResponse Json(int status, std::string body);
};

using Handler = std::function<FakeResponse(const RecordedRequest&)>;

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};
// A fresh self-signed P-256 certificate for 127.0.0.1 and localhost.
TlsIdentity MakeSelfSignedIdentity();

// A fresh CA of its own and a server identity for 127.0.0.1 and localhost
// that it signed (the CA is no part of the server's chain).
struct PrivateCa {
  std::string ca_pem;
  TlsIdentity server;
};
PrivateCa MakePrivateCa();

class FakeServer {
 public:
  explicit FakeServer(Handler handler);
  // Serves TLS with `identity`; offers ALPN "http/1.1" only.
  FakeServer(Handler handler, TlsIdentity identity);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string BaseUrl() const;

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  int ConnectionsAccepted() const;
  // ALPN protocol lists offered by TLS clients, one per handshake.
  std::vector<std::vector<std::string>> AlpnOffers() const;

  void SetHandler(Handler handler);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brenvix::httpclient::testing
