/*
 * Serves one OpenAPI text raw, as a path map, or parsed, either afresh through Load or once
 * through Loaded.
 */
#include "token-issuer/api/routes/document.h"

#include <cstdio>
#include <cstdlib>

namespace brenvix::tokenissuer::api::routes {

std::map<std::string, std::function<Result<std::string>()>> EmbeddedDocument::PathToRaw(
    std::string_view path) const {
  std::map<std::string, std::function<Result<std::string>()>> out;
  if (path.empty()) return out;
  // The closure copies the view, not the characters, so it can outlive this object but not the
  // text.
  out.emplace(std::string(path),
              [text = text_]() -> Result<std::string> { return std::string(text); });
  return out;
}

Result<std::shared_ptr<const openapi::Document>> EmbeddedDocument::Load() const {
  return openapi::Document::Load(text_);
}

std::shared_ptr<const openapi::Document> EmbeddedDocument::Loaded() const {
  // Concurrent first callers wait here until one has set loaded_; later reads need no lock.
  std::call_once(once_, [this] {
    auto loaded = Load();
    if (!loaded) {
      std::fprintf(stderr, "cannot load OpenAPI document: %s\n", loaded.error().Message().c_str());
      std::abort();
    }
    loaded_ = std::move(*loaded);
  });
  return loaded_;
}

}  // namespace brenvix::tokenissuer::api::routes
