/*
 * Builds one shared document from JSON text included at compile time, on the first call to
 * ConjurDocument.
 */
#include "token-issuer/api/conjur_server/openapi_document.h"

namespace brenvix::tokenissuer::api::conjur_server {

const routes::EmbeddedDocument& ConjurDocument() {
  static const routes::EmbeddedDocument document(
#include "token-issuer/api/conjur_server/conjur_api.inc"
  );
  return document;
}

}  // namespace brenvix::tokenissuer::api::conjur_server
