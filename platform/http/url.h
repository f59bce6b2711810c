// The parts of a request target that routing and logging need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenvix::http {

// Decodes %XX escapes; '+' stays as it is. nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view escaped);

// Escapes a path the way a URL writes it by default: unreserved characters
// and "$&+,/:;=@" stay, everything else becomes %XX (upper-case hex).
std::string EscapePath(std::string_view path);

struct Target {
  std::string path;      // unescaped
  std::string raw_path;  // the escaped form, only when it differs from EscapePath(path)
  std::string raw_query;
};

// Splits an origin-form ("/a/b?x=1") or absolute-form ("http://h/a") target.
// nullopt when the target is neither, or its path holds a bad escape.
std::optional<Target> ParseTarget(std::string_view target);
// The same into `out`, reusing the room of its strings; false where the
// other gives nullopt (`out` then holds anything).
bool ParseTarget(std::string_view target, Target& out);

// True for a textual IPv4 or IPv6 address (no port, no brackets).
bool IsIP(std::string_view text);

// True for a Host header's value: a host (an IP literal in brackets, an
// IPv4 address or a registered name) and an optional ":" with a port of
// digits, as a URI's authority writes them without userinfo. Empty counts
// (a request whose target has no authority sends it so).
bool IsHostHeader(std::string_view value);

}  // namespace brenvix::http
