#include "token-issuer/api/models/answer.h"

namespace brenvix::tokenissuer::api::models {

std::string_view Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

Answer RouterJSONAnswer(int status, std::string json) {
  return Answer{status, {{"Content-Type", std::string(kRouterJSONContentType)}}, std::move(json)};
}

Answer OperationJSONAnswer(int status, std::string json) {
  json += '\n';
  return Answer{status, {{"Content-Type", std::string(kJSONContentType)}}, std::move(json)};
}

}  // namespace brenvix::tokenissuer::api::models
