// What the Conjur service needs of the compiled mapping file, and how it
// gets a fresh one on reload. The service holds the current mapper behind
// one atomically swapped reference; a mapper never changes once built.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "token-issuer/conjurshared/resolved.h"

namespace brenvix::conjur {

using conjurshared::ConjurIdentityRequest;
using conjurshared::ResolvedConjurIdentity;
using conjurshared::ResolvedSecret;
using conjurshared::SecretRequest;

class ConjurMapper {
 public:
  virtual ~ConjurMapper() = default;
  // Request-time failures carry 6005, 6006 or 6007.
  virtual Result<ResolvedConjurIdentity> ResolveConjurIdentity(
      const ConjurIdentityRequest& request) const = 0;
  // nullopt: nothing resolved (answered as "secret not found").
  virtual Result<std::optional<ResolvedSecret>> Resolve(const SecretRequest& request) const = 0;
  // Ids trimmed, blanks skipped, keyed by the trimmed id; one failure fails
  // the whole batch.
  virtual Result<std::map<std::string, ResolvedSecret>> ResolveMulti(
      const std::vector<std::string>& ids) const = 0;
};

// The switches the mapping file is parsed with.
struct MapperLoadOptions {
  bool hardcoded_secrets = false;
  bool stub_authorization = false;
};

// Which step of a load failed: reading and validating the file, or
// compiling its rules.
struct MapperLoadFailure {
  enum class Step { kLoad, kCompile };
  Step step = Step::kLoad;
  Error error;
};

using MapperLoader =
    std::function<std::expected<std::shared_ptr<const ConjurMapper>, MapperLoadFailure>(
        const std::string& path, const MapperLoadOptions& options)>;

}  // namespace brenvix::conjur
