// The records that travel along the token path: the cached configuration of
// a workload connection, the cached validation record of a workload API
// key, and what an authenticator proved about its caller. Records are
// shared by reference and never changed once stored; a refresh stores a
// fresh copy.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/json_reader.h"
#include "platform/jose/secure_bytes.h"
#include "token-issuer/models/sdk_records.h"

namespace brenvix::jose {
class JwkSet;
}

namespace brenvix::tokenissuer::models {

// Bytes of a secret: wiped before their memory is given back.
using SecretBytes = jose::SecureBytes;

// What the authenticators derive from a connection's record alone (its
// parsed Cedar policy, its inline key set, an authenticator ready for
// requests), made once when the record enters the cache. Each kind of user
// extends it; the record only carries it.
class PreparedConnection {
 public:
  virtual ~PreparedConnection() = default;
};

struct WorkloadConnection {
  std::string team_name;  // as requested (already lower-cased)
  std::string workload_connection_name;
  std::shared_ptr<const xrm::WorkloadConnectionBecomeIssuerResponse> issuer_response;
  std::string etag;  // empty when the answer had none
  // The answer's Cache-Control max-age; -1s without max-age, 0 when the
  // header could not be read. A cache uses its default when this is <= 0.
  Duration ttl{0};
  // API-key connections only: the keys that verify workload API keys and the
  // decrypted secret-hash key (pepper).
  std::shared_ptr<const jose::JwkSet> public_key_set;
  SecretBytes secret_hash_key;
  // Set by the cache as the record is stored; shared by the record's copies.
  std::shared_ptr<const PreparedConnection> prepared;

  const std::string& GetETag() const { return etag; }
  Duration GetCacheMaxAge() const { return ttl; }
};

struct APIKeyHashRecord {
  std::shared_ptr<const xrm::WorkloadConnectionAPIKeyValidationMetadata> metadata;
  std::string etag;
  Duration ttl{0};

  const std::string& GetETag() const { return etag; }
  Duration GetCacheMaxAge() const { return ttl; }
};

// Claim or attribute name -> JSON-like value (texts, lists, numbers; times
// as RFC 3339 texts), in name order.
using AuthFields = std::map<std::string, json::Value, std::less<>>;

struct WorkloadAuthDetails {
  AuthFields fields;
  std::string identity;  // an empty identity is refused by the token issuer

  const AuthFields& GetFields() const { return fields; }
  const std::string& GetIdentity() const { return identity; }
};

// Reads that also answer for an absent record.
std::string_view GetETag(const WorkloadConnection* r);
std::string_view GetETag(const APIKeyHashRecord* r);
const AuthFields& GetFields(const WorkloadAuthDetails* d);  // empty for none
std::string_view GetIdentity(const WorkloadAuthDetails* d);

}  // namespace brenvix::tokenissuer::models
