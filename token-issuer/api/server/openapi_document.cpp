/*
 * Builds the embedded document on the first call and hands every caller a reference to that one
 * object.
 */
#include "token-issuer/api/server/openapi_document.h"

namespace brenvix::tokenissuer::api::server {

const routes::EmbeddedDocument& IssueTokenDocument() {
  static const routes::EmbeddedDocument document(
#include "token-issuer/api/server/issue_token_api.inc"
  );
  return document;
}

}  // namespace brenvix::tokenissuer::api::server
