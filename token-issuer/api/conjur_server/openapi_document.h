// The Conjur-compatible API's OpenAPI document, carried in the program as
// JSON text; the request validator of the "/conjur" routes checks against it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/openapi/document.h"

namespace brenvix::tokenissuer::api::conjur_server {

// The document's JSON text.
std::string_view RawDocument();

// `path` -> RawDocument() as its one entry, or an empty map for an empty path.
std::map<std::string, std::function<Result<std::string>()>> PathToRawDocument(
    std::string_view path);

// Loads the document afresh on every call; it refers to no other file.
Result<std::shared_ptr<const openapi::Document>> GetSwagger();

}  // namespace brenvix::tokenissuer::api::conjur_server
