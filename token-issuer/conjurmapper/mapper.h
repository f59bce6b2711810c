// The compiled mapping file. Immutable once built: any number of requests
// resolve on one Mapper at once, and a reload replaces it as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "token-issuer/conjurmapper/config.h"
#include "token-issuer/conjurmapper/regex.h"
#include "token-issuer/conjurshared/resolved.h"

namespace brenvix::conjurmapper {

using conjurshared::ConjurIdentityRequest;
using conjurshared::ResolvedConjurIdentity;
using conjurshared::ResolvedSecret;
using conjurshared::SecretRequest;

// Capture name -> text, made afresh per resolution.
using Captures = std::unordered_map<std::string, std::string>;

struct MappingPattern {
  Regexp Re;
  std::string Value;  // replacement: $$, $1, ${1}, $name, ${name}
};

struct CompiledMapping {
  std::string Name;
  std::string Default;
  std::unordered_map<std::string, std::string> Literals;
  std::vector<MappingPattern> Patterns;
};

class Mapper {
 public:
  // Compiles a Config that LoadConfig or ParseConfig returned (it is not
  // validated again). `clock` stamps the "now" capture of hardcoded
  // responses; null means the system clock.
  static Result<std::shared_ptr<const Mapper>> NewMapper(const Config& config,
                                                         Clock* clock = nullptr);

  // The product identity a Conjur login is relayed as. Request-time failures
  // carry 6005, 6006 or 6007.
  Result<ResolvedConjurIdentity> ResolveConjurIdentity(const ConjurIdentityRequest& request) const;

  // The target of one variable; account and kind do not matter, the version
  // is carried unchanged.
  Result<ResolvedSecret> Resolve(const SecretRequest& request) const;

  // A batch: ids are trimmed, blanks skipped; one failure fails the whole
  // batch and no partial map is returned.
  Result<std::map<std::string, ResolvedSecret>> ResolveMulti(
      const std::vector<std::string>& ids) const;

  const DefaultsBlock& defaults() const { return defaults_; }

  struct CompiledSecretRule {
    SecretRuleBlock block;
    Regexp compiled;
    std::vector<CompiledMapping> mappings;
  };
  struct CompiledConjurIdentityRule {
    ConjurIdentityRuleBlock block;
    Regexp compiled;
    std::vector<CompiledMapping> mappings;
  };

  Mapper(logging::Logger logger, DefaultsBlock defaults,
         std::unordered_map<std::string, OverrideBlock> overrides,
         std::vector<CompiledSecretRule> secret_rules,
         std::vector<CompiledConjurIdentityRule> identity_rules, Clock* clock);

 private:
  Result<ResolvedConjurIdentity> buildFromConjurIdentityRule(
      const CompiledConjurIdentityRule& rule, const Captures& captures,
      const std::unordered_set<std::string>& from_file) const;
  Result<ResolvedSecret> buildFromOverride(const OverrideBlock& override_block,
                                           std::optional<std::int32_t> version) const;
  Result<ResolvedSecret> buildResolvedSecretFromRule(const CompiledSecretRule& rule,
                                                     Captures captures,
                                                     std::optional<std::int32_t> version) const;
  // `from_file` names the captures whose values a mapping took wholly from
  // the file; every other value is the caller's text and is escaped when it
  // goes into an address.
  Result<std::string> expandHost(std::string_view tmpl, const Captures& captures,
                                 const std::unordered_set<std::string>& from_file) const;
  Result<std::string> expandTeam(std::string_view tmpl, const Captures& captures) const;
  std::string resolveHost(std::string_view value) const;
  std::string resolveTeam(std::string_view value) const;
  std::string NowText() const;

  logging::Logger l_;
  DefaultsBlock defaults_;
  std::unordered_map<std::string, OverrideBlock> overrides_;
  std::vector<CompiledSecretRule> secretRules_;
  std::vector<CompiledConjurIdentityRule> identityRules_;
  Clock* clock_;
};

// The captures of a match: every named group (group 1 onward) under its
// name, the empty text for a group that took no part; of two groups with
// one name the later stands.
Captures buildCaptureMap(const Regexp& expression,
                         const std::vector<std::optional<std::string_view>>& submatches);
// Refuses captures that are empty and not allowed to be (6007).
Status checkCapturesNonEmpty(const Captures& captures, const std::vector<std::string>& allowed);

// Compiles one mapping block; a pattern key that does not compile fails.
Result<CompiledMapping> compileMapping(const MappingBlock& block);
Result<std::vector<CompiledMapping>> compileMappings(const std::vector<MappingBlock>& blocks);
// Rewrites one value; no match with the fail default carries 6006.
Result<std::string> applyMapping(const CompiledMapping& mapping, std::string_view value);
// Rewrites the captures in place, in order; the first failure stops. When
// `from_file` is given, the captures whose value a mapping took wholly from
// the file (a literal entry or the default text) are added to it; their
// later rewrites by patterns or passthrough keep them there.
Status applyMappings(const std::vector<CompiledMapping>& mappings, Captures& captures,
                     std::unordered_set<std::string>* from_file = nullptr);

// Replaces each {name} by its capture; undefined names carry 6007.
Result<std::string> expand(std::string_view tmpl, const Captures& captures);

}  // namespace brenvix::conjurmapper
