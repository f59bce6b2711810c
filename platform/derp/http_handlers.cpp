/*
 * Turns requests on the relay's HTTP port into either a relay connection or a short fixed answer.
 * The upgrade path collects the client's address from the request, then hands the raw connection
 * and that address to the server. The other two handlers write a status and headers directly and
 * touch no shared state.
 */
#include "platform/derp/http_handlers.h"

#include <cctype>

#include "platform/http/headers.h"

namespace brenvix::derp {
namespace {

bool ValidChallenge(std::string_view c) {
  // The text is echoed into a response header, so this allow-list keeps spaces and line breaks
  // out. Bytes above ASCII fail whether char is signed or not.
  if (c.empty() || c.size() > 64) return false;
  for (char ch : c) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_' || ch == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ConnInfo ConnInfoOf(const http::Request& req) {
  ConnInfo info;
  info.remote_ip = UnmapIP(req.remote_ip);
  // The last colon is the one before the port, even in "[2001:db8::1]:65535".
  if (const std::size_t colon = req.remote_addr.rfind(':'); colon != std::string::npos) {
    unsigned port = 0;
    for (char c : std::string_view(req.remote_addr).substr(colon + 1)) {
      // Testing before each digit keeps the value at or below 655359, so it cannot overflow.
      // "99999" ends the loop at 99999 and is dropped by the range check below.
      if (c < '0' || c > '9' || port > 65535) {
        port = 0;
        break;
      }
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port <= 65535) info.remote_port = static_cast<std::uint16_t>(port);
  }
  info.not_ideal = !req.headers.Get(kIdealNodeHeader).empty();
  return info;
}

http::HandlerFunc Handler(std::shared_ptr<Server> server) {
  return [server](http::Exchange& ex) {
    const auto& h = ex.request().headers;
    // An Upgrade the server would not honour (HTTP/1.0, a body left
    // unread) counts as none.
    if (!http::EqualFold(h.Get("Upgrade"), kUpgradeToken) || !ex.CanUpgrade()) {
      ex.Data(426, "text/plain; charset=utf-8", "DERP requires connection upgrade");
      return;
    }
    ConnInfo info = ConnInfoOf(ex.request());
    // The client lives on its connection's I/O thread from here on.
    auto take = [server, info](std::shared_ptr<http::AsyncConn> c) {
      server->Accept(std::move(c), info);
    };
    // A client that learnt the relay's key from its meta certificate reads
    // no HTTP answer: the relay protocol starts with the first byte.
    if (h.Get(kFastStartHeader) == "1") {
      ex.UpgradeAsync(std::move(take), /*write_answer=*/false);
      return;
    }
    // Headers must be set before WriteHeaderNow, and the 101 must precede the first relay bytes.
    ex.writer().Header().Set("Upgrade", std::string(kUpgradeToken));
    ex.writer().Header().Set("Connection", "Upgrade");
    ex.writer().Header().Set("Derp-Version", std::to_string(kProtocolVersion));
    ex.writer().Header().Set(kPublicKeyHeader, server->PublicKey().Hex());
    ex.SetStatus(101);
    ex.writer().WriteHeaderNow();
    ex.UpgradeAsync(std::move(take));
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
