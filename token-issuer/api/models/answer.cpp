/*
 * Builds the two JSON framings as plain values and finds headers in them again, so status, headers
 * and body travel together.
 */
#include "token-issuer/api/models/answer.h"

namespace brenvix::tokenissuer::api::models {

std::string_view Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The view points into this answer's header strings, so it must not outlive them.
    if (k == name) return v;
  }
  return {};
}

Answer RouterJSONAnswer(int status, std::string json) {
  return Answer{status, {{"Content-Type", std::string(kRouterJSONContentType)}}, std::move(json)};
}

Answer OperationJSONAnswer(int status, std::string json) {
  json += '\n';
  Answer a{status, {}, std::move(json)};
  // Room for the request id the operation adds.
  a.headers.reserve(2);
  a.headers.emplace_back("Content-Type", kJSONContentType);
  return a;
}

}  // namespace brenvix::tokenissuer::api::models
