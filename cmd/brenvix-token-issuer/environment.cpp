/*
 * Gathers what the process environment changes about the issuer's behaviour into an ordered list
 * of notices. The product client's variables are read through its own reader, so the notices rest
 * on the configuration that reader produces, while TLS, proxy and library variables are looked up
 * directly by name. One condition is fatal: a product proxy URL that fails the check returns an
 * error, and the notices collected up to then are dropped.
 */
#include "cmd/brenvix-token-issuer/environment.h"

#include <array>
#include <string_view>

#include "client/xrm/configuration.h"
#include "platform/core/text.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::cmd {
namespace {

using logging::Attr;

// Proxies from the environment: libcurl's (every outbound HTTP call that
// names no proxy of its own) and the DERP mesh client's.
constexpr std::array kProxyVariables = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                        "https_proxy", "ALL_PROXY",  "all_proxy"};
// Other variables that libraries honour: proxy exceptions, OpenSSL's
// configuration file, the overlay probe node's debugging switches, the
// allocator's arena bound (which then replaces the one start-up sets) and
// glibc's tunables.
constexpr std::array kLibraryVariables = {"NO_PROXY",
                                          "no_proxy",
                                          "OPENSSL_CONF",
                                          "OVERLAY_DEBUG_USE_DERP_HTTP",
                                          "OVERLAY_DEBUG_OMIT_LOCAL_ADDRS",
                                          "MALLOC_ARENA_MAX",
                                          "GLIBC_TUNABLES"};

// The host test comes first because a URL can parse without one. The scheme must then equal a
// listed name in full, so an ftp URL with a host still returns false.
bool IsProxyURL(std::string_view text) {
  auto url = httpclient::ParseUrl(text);
  if (!url || url->host.empty()) return false;
  for (std::string_view scheme : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (url->scheme == scheme) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<Notice>> EnvironmentNotices(const settings::Settings& s,
                                               const std::map<std::string, std::string>& env) {
  // Treats a variable that is present but empty as unset. The pointer refers into env, so no value
  // is copied and it is valid only while env is.
  auto set = [&](std::string_view name) -> const std::string* {
    auto it = env.find(std::string(name));
    return it != env.end() && !it->second.empty() ? &it->second : nullptr;
  };
  std::vector<Notice> out;

  if (std::vector<std::string> sections = s.SectionNamedVariables(); !sections.empty()) {
    out.push_back({"environment variables named after a configuration section are ignored",
                   {{"variables", std::move(sections)}}});
  }

  // The product client reads its variables whenever a client is made: the
  // issuer's own at start-up, and the Conjur relay's for every caller.
  const xrm::EnvLookup lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Unlike set, lookup passes empty values through and leaves their meaning to the reader. The
  // result is dereferenced only after the success test.
  if (auto read = xrm::ReadEnvironmentOnDefaults(lookup); read && !read->variables.empty()) {
    const xrm::Configuration& c = read->config;
    std::vector<std::string> names;
    // Maps a configuration field back to the variable that supplied it, so a notice names what the
    // operator actually set. A field with no entry gives an empty string.
    auto name_of = [&](std::string_view field) {
      for (const xrm::EnvVariable& v : read->variables) {
        if (v.field == field) return v.name;
      }
      return std::string();
    };
    // Names are copied, not moved, since name_of still reads them from read->variables below.
    for (const xrm::EnvVariable& v : read->variables) names.push_back(v.name);
    out.push_back(
        {"product client settings taken from the environment", {{"variables", std::move(names)}}});
    if (c.TLSInsecureSkipVerify) {
      out.push_back({"product calls do not verify the server's certificate",
                     {{"variable", name_of("TLSInsecureSkipVerify")}}});
    }
    if (!c.ProxyURL.empty()) {
      const std::string name = name_of("ProxyURL");
      if (!IsProxyURL(c.ProxyURL)) {
        // The URL is redacted before it is quoted, which keeps credentials in it out of the error
        // text.
        return Failf(
            "invalid configuration: {} must be a proxy URL (http, https, socks4, socks4a, socks5 "
            "or socks5h, with a host), got: {}",
            name, text::Quote(httpclient::RedactUrl(c.ProxyURL)));
      }
      out.push_back({"product calls go through a proxy",
                     {{"variable", name}, {"proxy", httpclient::RedactUrl(c.ProxyURL)}}});
    }
    if (c.EnableHTTPDebug) {
      out.push_back({"product calls and their bodies are written to standard error",
                     {{"variable", name_of("EnableHTTPDebug")}}});
    }
    if (c.EnablePrintCurl) {
      out.push_back({"product calls are printed as command lines on standard error",
                     {{"variable", name_of("EnablePrintCurl")}}});
    }
  }

  if (const std::string* path = set("SSLKEYLOGFILE")) {
    out.push_back({"TLS secrets of outbound connections are written to a file",
                   {{"variable", "SSLKEYLOGFILE"}, {"path", *path}}});
  }
  // Each spelling is reported separately: HTTP_PROXY and http_proxy both set give two notices, in
  // array order.
  for (std::string_view name : kProxyVariables) {
    if (const std::string* proxy = set(name)) {
      out.push_back({"outbound calls go through a proxy from the environment",
                     {{"variable", std::string(name)}, {"proxy", httpclient::RedactUrl(*proxy)}}});
    }
  }
  // These share one notice that lists names without values. With NO_PROXY and GLIBC_TUNABLES set,
  // it carries those two names in that order; with none set, it is left out.
  std::vector<std::string> libraries;
  for (std::string_view name : kLibraryVariables) {
    if (set(name)) libraries.emplace_back(name);
  }
  if (!libraries.empty()) {
    out.push_back(
        {"library settings taken from the environment", {{"variables", std::move(libraries)}}});
  }
  return out;
}

}  // namespace brenvix::cmd
