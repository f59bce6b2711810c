// The issue-token API's OpenAPI document, carried in the program as JSON
// text; the request validator of the issue-token route checks against it,
// loaded once at route registration.
#pragma once

#include "token-issuer/api/routes/document.h"

namespace brenvix::tokenissuer::api::server {

const routes::EmbeddedDocument& IssueTokenDocument();

}  // namespace brenvix::tokenissuer::api::server
