#include "client/xrm/utils/print_curl.h"

#include <unistd.h>

#include <cstdio>

namespace xrm::utils {

using brenvix::Failf;
using brenvix::httpclient::EqualFold;
using brenvix::httpclient::QueryEscape;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

brenvix::Status CheckUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Failf("invalid URL \"{}\": it holds a control character", "<url>");
    }
  }
  if (url.starts_with(":")) return Failf("invalid URL: the scheme before \":\" is empty");
  return {};
}

bool IsAbsolute(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  for (std::string_view c : {"Authorization", "X-BVX-Token", "Proxy-Authorization", "Cookie"}) {
    if (EqualFold(name, c)) return true;
  }
  return false;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

brenvix::Result<std::string> CurlCommand(const CurlClient& client, const CurlRequest& request) {
  if (auto st = CheckUrl(request.url); !st) return std::unexpected(st.error());
  const std::string& base = client.base_url;
  const std::string& path = request.url;
  std::string full;
  if (IsAbsolute(path) || base.empty()) {
    full = path;
  } else if (path.empty()) {
    full = base;
  } else if (base.ends_with("/") && path.starts_with("/")) {
    full = base + path.substr(1);
  } else if (!base.ends_with("/") && !path.starts_with("/")) {
    full = base + "/" + path;
  } else {
    full = base + path;
  }
  if (auto st = CheckUrl(full); !st) return std::unexpected(st.error());

  // The URL's own query, then the client's values, then the request's.
  std::string fragment;
  if (std::size_t hash = full.find('#'); hash != std::string::npos) {
    fragment = full.substr(hash);
    full.resize(hash);
  }
  QueryParams query;
  if (std::size_t q = full.find('?'); q != std::string::npos) {
    std::string_view raw = std::string_view(full).substr(q + 1);
    while (!raw.empty()) {
      std::size_t amp = raw.find('&');
      std::string_view pair = raw.substr(0, amp);
      if (!pair.empty()) {
        std::size_t eq = pair.find('=');
        query[QueryUnescape(pair.substr(0, eq))].push_back(
            eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      raw.remove_prefix(amp + 1);
    }
    full.resize(q);
  }
  for (const QueryParams* src : {&client.query, &request.query}) {
    for (const auto& [k, vs] : *src) {
      for (const std::string& v : vs) query[k].push_back(v);
    }
  }
  std::string encoded;
  for (const auto& [k, vs] : query) {
    for (const std::string& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  if (!encoded.empty()) full += "?" + encoded;
  full += fragment;

  std::string method = request.method;
  bool plain_method = !method.empty();
  for (char c : method) plain_method = plain_method && c >= 'A' && c <= 'Z';
  // The userinfo of the URL is a credential as the headers below are.
  std::string line = "curl -X " + (plain_method ? method : ShellQuote(method)) + " " +
                     ShellQuote(brenvix::httpclient::RedactUrl(full));

  // One -H per header name, its values joined by ", ".
  std::vector<std::string> names;
  for (const auto& h : request.headers.lines()) {
    bool seen = false;
    for (const std::string& n : names) seen = seen || EqualFold(n, h.name);
    if (!seen) names.push_back(h.name);
  }
  for (const std::string& name : names) {
    std::string value;
    if (IsCredentialHeader(name)) {
      value = std::string(kRedacted);
    } else {
      for (const std::string& v : request.headers.Values(name)) {
        if (!value.empty()) value += ", ";
        value += v;
      }
    }
    line += " -H " + ShellQuote(name + ": " + value);
  }
  line += " -d " + ShellQuote(request.body.value_or("null"));
  return line;
}

brenvix::Status PrintCurl(const CurlClient& client, const CurlRequest& request) {
  auto line = CurlCommand(client, request);
  if (!line) return std::unexpected(line.error());
  std::string out = "cURL Command: " + *line + "\n";
  // One write, so that lines of concurrent requests do not interleave.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  return {};
}

}  // namespace xrm::utils
