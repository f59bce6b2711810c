#include "platform/derp/http_handlers.h"

#include <cctype>

#include "platform/http/headers.h"

namespace brenvix::derp {
namespace {

// The upgraded connection as the relay reads it. It has no deadlines of its
// own: the relay bounds the handshake itself.
class UpgradedConn : public net::Conn {
 public:
  explicit UpgradedConn(std::unique_ptr<http::Conn> c) : c_(std::move(c)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = c_->Read(buf);
    if (!n) {
      if (n.error().Message() == "EOF") return Fail(net::ErrEOF());
      return Fail(n.error());
    }
    return *n;
  }
  Status Write(std::string_view data) override { return c_->Write(data); }
  Status SetDeadline(TimePoint) override { return {}; }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<http::Conn> c_;
};

bool ValidChallenge(std::string_view c) {
  if (c.empty() || c.size() > 64) return false;
  for (char ch : c) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_')
      return false;
  }
  return true;
}

}  // namespace

http::HandlerFunc Handler(std::shared_ptr<Server> server) {
  return [server](http::Exchange& ex) {
    const auto& h = ex.request().headers;
    if (!http::EqualFold(h.Get("Upgrade"), kUpgradeToken)) {
      ex.Data(426, "text/plain; charset=utf-8", "DERP requires connection upgrade");
      return;
    }
    ex.writer().Header().Set("Upgrade", std::string(kUpgradeToken));
    ex.writer().Header().Set("Connection", "Upgrade");
    ex.writer().Header().Set("Derp-Version", std::to_string(kProtocolVersion));
    ex.writer().Header().Set(kPublicKeyHeader, server->PublicKey().Hex());
    ex.SetStatus(101);
    ex.writer().WriteHeaderNow();
    std::string ip = ex.request().remote_ip;
    // The HTTP server runs this on a thread of its own and waits for it
    // before it goes.
    ex.Upgrade([server, ip](std::unique_ptr<http::Conn> c) {
      server->Accept(std::make_unique<UpgradedConn>(std::move(c)), ip);
    });
  };
}

void ProbeHandler(http::Exchange& ex) {
  const std::string& m = ex.request().method;
  if (m == "GET" || m == "HEAD") {
    ex.writer().Header().Set("Access-Control-Allow-Origin", "*");
    ex.SetStatus(200);
    ex.writer().WriteHeaderNow();
    return;
  }
  ex.SetHeader("X-Content-Type-Options", "nosniff");
  ex.Data(405, "text/plain; charset=utf-8", "bogus probe method\n");
}

void ServeNoContent(http::Exchange& ex) {
  const std::string_view challenge = ex.request().headers.Get(kChallengeHeader);
  if (ValidChallenge(challenge)) {
    ex.writer().Header().Set(kChallengeResponseHeader, "response " + std::string(challenge));
  }
  ex.writer().Header().Set("Cache-Control",
                           "no-cache, no-store, must-revalidate, no-transform, max-age=0");
  ex.SetStatus(204);
  ex.writer().WriteHeaderNow();
}

}  // namespace brenvix::derp
