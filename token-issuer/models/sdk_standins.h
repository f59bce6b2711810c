// Hand-written stand-ins for the SDK records the token path reads, until the
// generated SDK records replace them: swapping means pointing this header at
// the generated ones. They live in an inline namespace so that, should both
// ever be linked into one program, their symbols cannot collide.
//
// An absent optional member reads as absent and an absent text as empty;
// nothing here checks values against each other.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/xrm/standins.h"
#include "platform/core/error.h"

namespace xrm {
inline namespace standin {

using brenvix::Result;
// The key record is shared with the SDK client core's stand-ins.
using xrm::standins::RawJSONWebKey;

// An inline key set: {"keys":[...]}.
struct WorkloadConnectionJWTConfigJwks {
  std::vector<RawJSONWebKey> keys;
};

// Text enumeration; values read from the product are not checked, so other
// texts can arrive.
using WorkloadConnectionType = std::string;
inline constexpr std::string_view kWorkloadConnectionTypeJWT = "JWT";
inline constexpr std::string_view kWorkloadConnectionTypeJWTStatic = "JWT_STATIC";
inline constexpr std::string_view kWorkloadConnectionTypeAPIKey = "API_KEY";
inline constexpr std::string_view kWorkloadConnectionTypeAWSIAM = "AWS_IAM";

struct WorkloadConnectionJWTConfig {
  std::optional<std::string> jwks_url;
  std::optional<WorkloadConnectionJWTConfigJwks> jwks;

  std::string GetJwksUrl() const { return jwks_url.value_or(std::string()); }
};

struct WorkloadConnectionAWSIAMConfig {
  std::string account_id;  // empty counts as missing
};

// {"keys":[...]}: the keys that verify the signature inside each API key.
struct WorkloadConnectionAPIKeyConfigWorkloadConnectionPublicKeys {
  std::vector<RawJSONWebKey> keys;
};

struct WorkloadConnectionAPIKeyConfig {
  WorkloadConnectionAPIKeyConfigWorkloadConnectionPublicKeys workload_connection_public_keys;
  std::string secret_hash_key;  // a JWE made for the issuer's encryption key
};

// The issuer's registration for one connection.
struct WorkloadConnectionBecomeIssuerRequest {
  RawJSONWebKey public_key;
  std::optional<RawJSONWebKey> encryption_public_key;
};

// The product's answer to the issuer registration of one connection.
struct WorkloadConnectionBecomeIssuerResponse {
  WorkloadConnectionType workload_connection_type;
  std::string team_id;
  std::string workload_connection_id;
  std::string name;
  std::int64_t token_ttl_in_seconds = 0;
  std::string workload_identity_claim;
  std::string cedar_policy;
  std::optional<std::string> signature;
  std::optional<WorkloadConnectionJWTConfig> jwt_config;
  std::optional<WorkloadConnectionAPIKeyConfig> api_key_config;
  std::optional<WorkloadConnectionAWSIAMConfig> aws_iam_config;

  std::string GetCedarPolicy() const { return cedar_policy; }
};

// The validation record of one workload API key.
struct WorkloadConnectionAPIKeyValidationMetadata {
  std::string id;
  std::optional<std::map<std::string, std::string>> claims;
  std::int32_t secret_hash_version = 0;
  std::string secret_hash;  // standard base64 of the key's 32-byte HMAC
  std::optional<std::int32_t> next_secret_hash_version;
  std::optional<std::string> next_secret_hash;

  std::string GetId() const { return id; }
  const std::optional<std::map<std::string, std::string>>& GetClaims() const { return claims; }
};

// Accessors that also answer for an absent record.
inline std::string GetCedarPolicy(const WorkloadConnectionBecomeIssuerResponse* r) {
  return r ? r->cedar_policy : std::string();
}
inline std::string GetJwksUrl(const WorkloadConnectionJWTConfig* c) {
  return c ? c->GetJwksUrl() : std::string();
}
inline std::string GetId(const WorkloadConnectionAPIKeyValidationMetadata* m) {
  return m ? m->id : std::string();
}
inline std::optional<std::map<std::string, std::string>> GetClaims(
    const WorkloadConnectionAPIKeyValidationMetadata* m) {
  return m ? m->claims : std::nullopt;
}

// JSON of the key records as the token path writes them (an inline key set
// is handed to the key-set parser as text). Compact, members in the order
// above, only those that are set.
std::string ToJSON(const RawJSONWebKey& k);
std::string ToJSON(const WorkloadConnectionJWTConfigJwks& s);
std::string ToJSON(const WorkloadConnectionAPIKeyConfigWorkloadConnectionPublicKeys& s);
// {"encryption_public_key":...,"public_key":...}, keys sorted.
std::string ToJSON(const WorkloadConnectionBecomeIssuerRequest& r);

// Reading the product's JSON: unknown members are ignored, a member of the
// wrong JSON type is an error, null reads as absent.
Result<RawJSONWebKey> RawJSONWebKeyFromJSON(std::string_view json);
Result<WorkloadConnectionBecomeIssuerResponse> BecomeIssuerResponseFromJSON(std::string_view json);
Result<WorkloadConnectionAPIKeyValidationMetadata> APIKeyValidationMetadataFromJSON(
    std::string_view json);

}  // namespace standin
}  // namespace xrm
