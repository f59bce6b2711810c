// The issue-token API's OpenAPI document, carried in the program as JSON
// text and loaded once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/openapi/document.h"

namespace brenvix::tokenissuer::api::server {

// The document's JSON text.
std::string_view RawSpec();

// A map from a document path to a function yielding its raw bytes: the one
// entry `path` -> RawSpec(), or an empty map for an empty path.
std::map<std::string, std::function<Result<std::string>()>> PathToRawSpec(std::string_view path);

// Loads the document (every call loads it afresh).
Result<std::shared_ptr<const openapi::Document>> GetSwagger();

// The document, loaded once on first use. A document that cannot be loaded
// is a defect of the program: the process stops with "cannot load swagger
// spec: " and the reason (this happens at route registration).
std::shared_ptr<const openapi::Document> Swagger();

}  // namespace brenvix::tokenissuer::api::server
