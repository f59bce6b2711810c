// An OpenAPI document carried in the program as JSON text: its text, the
// one-entry map of a document path to it, and its loading.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/openapi/document.h"

namespace brenvix::tokenissuer::api::routes {

class EmbeddedDocument {
 public:
  // `text` must outlive the object (a string literal of the program).
  explicit EmbeddedDocument(std::string_view text) : text_(text) {}
  EmbeddedDocument(const EmbeddedDocument&) = delete;
  EmbeddedDocument& operator=(const EmbeddedDocument&) = delete;

  // The document's JSON text.
  std::string_view Raw() const { return text_; }

  // `path` -> the text as its one entry, or an empty map for an empty path.
  std::map<std::string, std::function<Result<std::string>()>> PathToRaw(
      std::string_view path) const;

  // Loads the document afresh on every call; it refers to no other file.
  Result<std::shared_ptr<const openapi::Document>> Load() const;

  // The document, loaded on first use and kept. A document that cannot be
  // loaded is a defect of the program: the process stops with "cannot load
  // OpenAPI document: " and the reason.
  std::shared_ptr<const openapi::Document> Loaded() const;

 private:
  std::string_view text_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const openapi::Document> loaded_;
};

}  // namespace brenvix::tokenissuer::api::routes
