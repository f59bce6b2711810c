#include "token-issuer/api/conjur_server/openapi_document.h"

namespace brenvix::tokenissuer::api::conjur_server {
namespace {

constexpr std::string_view kDocument =
#include "token-issuer/api/conjur_server/conjur_api.inc"
    ;

}  // namespace

std::string_view RawDocument() { return kDocument; }

std::map<std::string, std::function<Result<std::string>()>> PathToRawDocument(
    std::string_view path) {
  std::map<std::string, std::function<Result<std::string>()>> out;
  if (path.empty()) return out;
  out.emplace(std::string(path), []() -> Result<std::string> { return std::string(kDocument); });
  return out;
}

Result<std::shared_ptr<const openapi::Document>> GetSwagger() {
  return openapi::Document::Load(kDocument);
}

}  // namespace brenvix::tokenissuer::api::conjur_server
