/*
 * Decides which proxy, if any, an outgoing connection uses, and returns it as host:port. A
 * process-wide function may replace the default, but only until the first lookup; from then on the
 * choice is fixed. The default reads the environment on each call and lets loopback hosts and
 * NO_PROXY matches connect directly.
 */
#include "platform/derp/proxy.h"

#include <cstdlib>
#include <mutex>

#include "platform/core/no_destructor.h"

namespace brenvix::derp {
namespace {

struct ProxyState {
  std::mutex mu;
  bool read = false;
  ProxyFunc func;
};

ProxyState& State() {
  static NoDestructor<ProxyState> state;
  return *state;
}

std::string Env(const char* upper, const char* lower) {
  // An empty variable counts as unset, so the lower-case name is still tried.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsLoopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// NO_PROXY: "*", or a comma list of names (a leading "." or none matches
// the name and its sub-domains), optionally with ":port".
bool Excluded(std::string_view host, std::uint16_t port) {
  const std::string list = Env("NO_PROXY", "no_proxy");
  const std::string h = Lower(host);
  std::size_t start = 0;
  // With "a,b" the starts are 0 and 2, then 4 ends the loop. A trailing comma gives one last empty
  // entry, which is skipped.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = Lower(list.substr(start, end - start));
    start = end + 1;
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Only a lone colon marks a port, so a bare IPv6 address keeps its colons.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
      if (entry.substr(colon + 1) != std::to_string(port)) continue;
      entry.resize(colon);
    }
    if (entry.front() == '.') entry.erase(0, 1);
    // The added dot makes "example.com" match "api.example.com" but not "badexample.com".
    if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
  }
  return false;
}

std::string HostPortOf(std::string proxy) {
  // The scheme goes first because its "://" would confuse the later searches for a slash and a
  // colon.
  if (auto sep = proxy.find("://"); sep != std::string::npos) proxy.erase(0, sep + 3);
  if (auto at = proxy.rfind('@'); at != std::string::npos) proxy.erase(0, at + 1);
  if (auto slash = proxy.find('/'); slash != std::string::npos) proxy.resize(slash);
  // Colons inside brackets belong to an IPv6 address, so "[::1]" becomes "[::1]:80".
  const bool has_port = proxy.starts_with("[") ? proxy.find("]:") != std::string::npos
                                               : proxy.find(':') != std::string::npos;
  if (!has_port) proxy += ":80";
  return proxy;
}

}  // namespace

Status SetProxyFunc(ProxyFunc f) {
  ProxyState& s = State();
  std::lock_guard lock(s.mu);
  if (s.read) return Failf("proxy configuration was already read");
  s.func = std::move(f);
  return {};
}

std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host,
                                    std::uint16_t port) {
  ProxyFunc f;
  {
    ProxyState& s = State();
    std::lock_guard lock(s.mu);
    s.read = true;
    // Copied under the lock and called after its release, so the function may block or call
    // ProxyFor itself without deadlock.
    f = s.func;
  }
  return f ? f(scheme, host, port) : ProxyFromEnvironment(scheme, host, port);
}

std::optional<std::string> ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                std::uint16_t port) {
  // These exclusions belong to the default alone; an installed function makes its own.
  if (IsLoopback(host) || Excluded(host, port)) return std::nullopt;
  const std::string proxy =
      scheme == "https" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  return HostPortOf(proxy);
}

}  // namespace brenvix::derp
