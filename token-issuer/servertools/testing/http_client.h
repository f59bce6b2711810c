// A small blocking HTTP/1.1 client over plain TCP or TLS for tests: it
// keeps its connection open until told otherwise, so tests control when
// the client goes away.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/headers.h"

namespace brenvix::servertools::testing {

struct Response {
  int status = 0;
  http::Headers headers;
  std::string body;
};

struct ClientOptions {
  bool tls = false;
  int min_version = 0;  // e.g. TLS1_1_VERSION; 0: library default
  int max_version = 0;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> Connect(std::uint16_t port, ClientOptions options = {});
  ~Client();

  Status Send(std::string_view raw);
  // `head`: the answer to a HEAD request, which has no body.
  Result<Response> Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                        bool head = false);
  // One keep-alive request with Host and Content-Length added.
  Result<Response> Do(std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string_view body = {});
  // True when the server closes the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();
  // Closes with a reset rather than a FIN: the client is gone at once.
  void Reset();
  // The subject common name of the server's certificate (TLS only).
  std::string PeerCommonName() const;
  // The negotiated protocol version (TLS only), e.g. TLS1_3_VERSION.
  int Version() const;

 private:
  Client() = default;
  Result<std::size_t> ReadSome(char* buf, std::size_t n, std::chrono::milliseconds timeout);
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// A free TCP port on 127.0.0.1 (free when asked).
std::uint16_t FreePort();

}  // namespace brenvix::servertools::testing
