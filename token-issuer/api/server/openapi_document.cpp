#include "token-issuer/api/server/openapi_document.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace brenvix::tokenissuer::api::server {
namespace {

constexpr std::string_view kSpec =
#include "token-issuer/api/server/issue_token_api.inc"
    ;

}  // namespace

std::string_view RawSpec() { return kSpec; }

std::map<std::string, std::function<Result<std::string>()>> PathToRawSpec(std::string_view path) {
  std::map<std::string, std::function<Result<std::string>()>> out;
  if (path.empty()) return out;
  out.emplace(std::string(path), []() -> Result<std::string> { return std::string(kSpec); });
  return out;
}

Result<std::shared_ptr<const openapi::Document>> GetSwagger() {
  return openapi::Document::Load(kSpec);
}

std::shared_ptr<const openapi::Document> Swagger() {
  static std::once_flag once;
  static std::shared_ptr<const openapi::Document> doc;
  std::call_once(once, [] {
    auto loaded = GetSwagger();
    if (!loaded) {
      std::fprintf(stderr, "cannot load swagger spec: %s\n", loaded.error().Message().c_str());
      std::abort();
    }
    doc = std::move(*loaded);
  });
  return doc;
}

}  // namespace brenvix::tokenissuer::api::server
