// The Conjur-compatible API's OpenAPI document, carried in the program as
// JSON text; the request validator of the "/conjur" routes checks against it.
#pragma once

#include "token-issuer/api/routes/document.h"

namespace brenvix::tokenissuer::api::conjur_server {

const routes::EmbeddedDocument& ConjurDocument();

}  // namespace brenvix::tokenissuer::api::conjur_server
