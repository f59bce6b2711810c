// Debug aid: a request written as an equivalent curl command line, with
// credentials masked and every value quoted so that pasting the line runs
// curl and nothing else.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"

namespace xrm::utils {

using QueryParams = std::map<std::string, std::vector<std::string>>;

// What the command needs of the HTTP client.
struct CurlClient {
  std::string base_url;
  QueryParams query;  // client-level query parameters
};

// The request as the authorization step sees it.
struct CurlRequest {
  std::string method;
  std::string url;  // often relative to the client's base URL
  QueryParams query;
  brenvix::httpclient::Headers headers;
  std::optional<std::string> body;  // encoded JSON; absent prints null
};

// Stands in for the value of a credential header.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// True for the headers whose values are never printed ("Authorization",
// "X-BVX-Token", "Proxy-Authorization", "Cookie"; any letter case).
bool IsCredentialHeader(std::string_view name);

// `s` in single quotes, each ' written as '\'' so the shell takes the whole
// text literally.
std::string ShellQuote(std::string_view s);

// "curl -X <method> '<url>' -H '<name>: <values>' ... -d '<json>'".
brenvix::Result<std::string> CurlCommand(const CurlClient& client, const CurlRequest& request);

// Writes "cURL Command: <line>\n" to standard error in one write. Nothing
// is written when the line cannot be built.
brenvix::Status PrintCurl(const CurlClient& client, const CurlRequest& request);

}  // namespace xrm::utils
