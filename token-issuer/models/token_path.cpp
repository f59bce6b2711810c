/*
 * Answers reads of possibly absent records with empty values, so callers need no null check of
 * their own.
 */
#include "token-issuer/models/token_path.h"

namespace brenvix::tokenissuer::models {

std::string_view GetETag(const WorkloadConnection* r) {
  return r ? std::string_view(r->etag) : std::string_view();
}

std::string_view GetETag(const APIKeyHashRecord* r) {
  return r ? std::string_view(r->etag) : std::string_view();
}

const AuthFields& GetFields(const WorkloadAuthDetails* d) {
  // Static because a reference is returned; a local would be gone by then.
  static const AuthFields kNone;
  return d ? d->fields : kNone;
}

std::string_view GetIdentity(const WorkloadAuthDetails* d) {
  return d ? std::string_view(d->identity) : std::string_view();
}

}  // namespace brenvix::tokenissuer::models
