// The SDK records the token path reads, and reads of them that also answer
// for an absent record (a registration answered without a body).
#pragma once

#include <map>
#include <string>

#include "client/xrm/models/workload_api_keys.h"
#include "client/xrm/models/workload_issuer_registration.h"

namespace brenvix::tokenissuer::models {

inline std::string GetCedarPolicy(const xrm::WorkloadConnectionBecomeIssuerResponse* r) {
  return r ? r->CedarPolicy : std::string();
}
inline std::string GetJwksUrl(const xrm::WorkloadConnectionJWTConfig* c) {
  return c ? c->GetJwksUrl() : std::string();
}
inline std::string GetId(const xrm::WorkloadConnectionAPIKeyValidationMetadata* m) {
  return m ? m->Id : std::string();
}
// Null when the record, or its claims, are absent; read in place, since the
// token path asks for them on every API-key request.
inline const std::map<std::string, std::string>* GetClaims(
    const xrm::WorkloadConnectionAPIKeyValidationMetadata* m) {
  if (!m || !m->Claims || !*m->Claims) return nullptr;
  return &**m->Claims;
}

}  // namespace brenvix::tokenissuer::models
