/*
 * Starts an overlay node that serves the diagnostics line protocol on one port through a relay
 * named by URL. StartServer parses the URL, checks the keys, sets the process-wide overlay knobs
 * and only then starts the node, so a rejected call changes no knob. Errors pass through Failure
 * or Failuref for a common prefix, and URLs are redacted before they reach an error or the log.
 * The returned Server owns the node until Close drains and stops it.
 */
#include "protocoldiag/overlayprobe/overlayprobe.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logattr/logattr.h"
#include "platform/core/text.h"
#include "platform/derp/proxy.h"
#include "platform/httpclient/httpclient.h"
#include "platform/overlay/knobs.h"

namespace brenvix::protocoldiag::overlayprobe {
namespace {

std::unexpected<Error> Failure(const Error& e) { return Fail(Error::Wrap("overlayprobe", e)); }

template <typename... Args>
std::unexpected<Error> Failuref(fmt::format_string<Args...> f, Args&&... args) {
  // The finished text goes in as an argument, so braces inside it are not read as format fields a
  // second time.
  return Fail(Error::New("overlayprobe: {}", fmt::format(f, std::forward<Args>(args)...)));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Relay clients never take a proxy from the environment: the probe node's
// relay is reached directly. Installed before anything reads the choice.
const bool kProxyInstalled = [] {
  // Returning nullopt for every request means no proxy.
  if (auto st = derp::SetProxyFunc([](std::string_view, std::string_view, std::uint16_t) {
        return std::optional<std::string>();
      });
      !st) {
    // This runs during static initialization, where there is no caller to hand the error to, so
    // the process stops.
    std::fprintf(stderr, "panic: overlayprobe: %s\n", st.error().Message().c_str());
    std::abort();
  }
  return true;
}();

std::once_flag omit_local_addrs_once;

// The URL as parse errors quote it, without its userinfo.
std::string QuotedUrl(std::string_view url) { return text::Quote(httpclient::RedactUrl(url)); }

// Marks the failures of the scheme and port checks, whose words already
// start with "derp url"; failures of the URL's own form get that prefix.
struct URLCheckFailed {};

template <typename... Args>
std::unexpected<Error> CheckFailure(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error::WithPayload(fmt::format(f, std::forward<Args>(args)...), URLCheckFailed{}));
}

// A text without "://" is a relative reference ("relay.example", scheme
// empty) or names its scheme before the first colon ("relay:443", scheme
// "relay"): either way the scheme check decides, not the parser.
Result<DERPURL> ParseWithoutAuthority(std::string_view url) {
  // Finds the end of a possible scheme: letters anywhere, digits and "+-." after the first
  // character. "relay:443" stops at the colon with i at 5, while "1relay:443" stops at 0.
  std::size_t i = 0;
  for (; i < url.size(); ++i) {
    const char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    break;
  }
  std::string scheme;
  if (i < url.size() && url[i] == ':') {
    if (i == 0) return Fail(Error::New("parse {}: missing protocol scheme", QuotedUrl(url)));
    scheme = Lower(url.substr(0, i));
  } else if (const std::string_view first = url.substr(0, url.find('/'));
             first.find(':') != std::string_view::npos) {
    // A colon before the first slash that does not end a valid scheme, as in "re_lay:443", makes
    // the text neither a scheme nor a relative path.
    return Fail(
        Error::New("parse {}: first path segment in URL cannot contain colon", QuotedUrl(url)));
  }
  if (scheme != "http" && scheme != "https") {
    return CheckFailure("derp url scheme {}, want http or https", text::Quote(scheme));
  }
  // The scheme is acceptable, as in "http:relay", but no "//" introduces a host.
  return Fail(Error::New("parse {}: missing host", QuotedUrl(url)));
}

}  // namespace

Result<DERPURL> ParseDERPURL(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return ParseWithoutAuthority(url);
  if (sep == 0) return Fail(Error::New("parse {}: missing protocol scheme", QuotedUrl(url)));
  DERPURL u;
  u.scheme = Lower(url.substr(0, sep));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return Fail(Error::New("parse {}: invalid scheme", QuotedUrl(url)));
  }
  std::string_view authority = url.substr(sep + 3);
  // Path, query and fragment are cut off before the search for '@', so an '@' in the path is not
  // taken for the end of userinfo.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' counts, so "user:p@ss@relay:8443" leaves "relay:8443".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view port;
  // An IPv6 host contains colons itself, so the brackets decide where it ends: "[::1]:8443" gives
  // host "::1" and port "8443".
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return Fail(Error::New("parse {}: missing ']' in host", QuotedUrl(url)));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':')
      return Fail(Error::New("parse {}: invalid port after host", QuotedUrl(url)));
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    // Without a colon, substr takes the whole authority as the host.
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9')
      return Fail(Error::New("parse {}: invalid port {}", QuotedUrl(url),
                             text::Quote(httpclient::RedactPort(url, ":" + std::string(port)))));
  }
  if (u.scheme != "http" && u.scheme != "https") {
    return CheckFailure("derp url scheme {}, want http or https", text::Quote(u.scheme));
  }
  if (!port.empty()) {
    // The loop above let only digits through, so a failure here means the number does not fit
    // u.port.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), u.port);
    if (ec != std::errc() || p != port.data() + port.size())
      return CheckFailure("derp url port: strconv.Atoi: parsing {}: value out of range",
                          text::Quote(port));
  } else {
    u.port = u.scheme == "http" ? 80 : 443;
  }
  return u;
}

// One region holding one node, both under the same region id. The server's own node and PublicAddr
// both build their region here, so id, code and names agree between them.
overlay::RelayRegion relayRegion(std::string host, int port, bool insecure) {
  overlay::RelayRegion r;
  r.RegionID = 900;
  r.RegionCode = "pd";
  r.RegionName = "protocol-diagnostics";
  overlay::RelayNode n;
  n.Name = "relay";
  n.RegionID = 900;
  n.HostName = std::move(host);
  n.STUNPort = -1;
  n.DERPPort = port;
  n.InsecureForTests = insecure;
  r.Nodes.push_back(std::move(n));
  return r;
}

// Uses a fixed host under the reserved .invalid domain instead of the relay in use, so the address
// does not reveal or depend on the relay URL.
std::string PublicAddr(const NodePrivate& key, const PresharedKey& psk) {
  return overlay::ConnectionAddress(key.Public(), overlay::DiscoPublicFor(key), psk,
                                    relayRegion("probe-relay.invalid", 443, false));
}

Result<NodePrivate> ParseNodeKey(std::string_view key_text) {
  auto k = NodePrivate::Parse(text::TrimAsciiSpace(key_text));
  if (!k) return Failure(Error::Wrap("node key", k.error()));
  return *k;
}

Result<PresharedKey> ParsePresharedKey(std::string_view key_text) {
  auto k = PresharedKey::Parse(text::TrimAsciiSpace(key_text));
  if (!k) return Failure(Error::Wrap("pre-shared key", k.error()));
  // An all-zero key parses without error, so it needs its own refusal.
  if (k->IsZero()) return Failuref("pre-shared key is zero");
  return *k;
}

Result<std::unique_ptr<Server>> Server::StartServer(std::shared_ptr<protocoldiag::Server> diag,
                                                    const logging::Logger& logger,
                                                    std::string_view url, const NodePrivate& key,
                                                    const PresharedKey& psk, bool insecure,
                                                    StartOptions options) {
  (void)kProxyInstalled;
  auto u = ParseDERPURL(url);
  if (!u) {
    // Failures of the URL's own form read "derp url: ..."; the scheme and
    // port checks carry their own words.
    if (u.error().As<URLCheckFailed>()) return Failure(u.error());
    return Failure(Error::Wrap("derp url", u.error()));
  }
  if (key.IsZero() || psk.IsZero()) return Failuref("static Key and PresharedKey are required");
  // Runs once per process, on the first start whose URL and keys are accepted.
  std::call_once(omit_local_addrs_once,
                 [] { overlay::SetKnob(overlay::kKnobOmitLocalAddrs, "true"); });
  if (u->scheme == "http") overlay::SetKnob(overlay::kKnobUseDERPHTTP, "true");

  overlay::NodeOptions o;
  o.key = key;
  o.psk = psk;
  // The logger is captured by value because the callback outlives this call.
  o.logf = [logger](std::string_view text) { logger.Debug("overlay: " + std::string(text)); };
  o.region = relayRegion(u->host, u->port, insecure);
  o.relay_ca_file = options.relay_ca_file;
  // The handlers hold their own shared_ptr copies, so diag stays alive while a handler exists.
  // Ports other than kProbePort get an empty handler and never reach diag.
  o.tcp = [diag](std::uint16_t port) -> overlay::TCPHandler {
    if (port != kProbePort) return {};
    return [diag](net::Conn& conn) { diag->ServeLineConn(conn, kProtocol); };
  };
  auto node = overlay::Node::Start(std::move(o));
  if (!node) return Failure(Error::Wrap("start", node.error()));
  logger.Info("protocoldiag overlay server started",
              {{"derpUrl", httpclient::RedactUrl(url)},
               {"overlayPublicKey", (*node)->PublicKey().String()}});
  // Passes a default PresharedKey instead of psk, so the configured secret does not enter the
  // logged address.
  logger.Debug("protocoldiag overlay address", {{"overlayAddr", PublicAddr(key, PresharedKey())}});
  // The node moves into the Server here, so the log call above has to read its public key first.
  return std::unique_ptr<Server>(new Server(std::move(*node)));
}

// Waits up to drain for open connections to finish. Running out of time is only logged, and the
// node is closed either way.
void Server::Close(Duration drain) {
  if (auto st = srv_->WaitForConns(drain); !st) {
    logging::GetLogger().Debug("overlayprobe: drain", {logattr::Error(st.error())});
  }
  srv_->Close();
}

}  // namespace brenvix::protocoldiag::overlayprobe
