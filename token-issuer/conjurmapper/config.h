// The Conjur mapping file: how Conjur logins and variable ids translate into
// the product's identities and secrets. Written in HCL version-2 native
// syntax, decoded strictly into the records below and validated once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace brenvix::conjurmapper {

struct DefaultsBlock {
  std::string Team;           // required
  std::string BrenvixURL;     // required; http or https
  std::string ConjurAccount;  // accepted by identity rules that set none
};

struct MappingEntry {
  std::string Key;    // "/re/" is a pattern key; anything else is literal
  std::string Value;  // for a pattern key, a replacement with $1 / $name / ${name}
};

struct MappingBlock {
  std::string Name;     // label: the capture rewritten
  std::string Default;  // "" or "fail" -> failure, "passthrough" -> unchanged, else this text
  std::vector<MappingEntry> Entries;
};

struct OverrideBlock {
  std::string Name;
  std::string ConjurPath;  // required
  std::string Type;        // required
  std::string BrenvixURL;
  std::string Team;
  std::string ResourceGroup;
  std::string Project;
  std::string Folder;
  std::string SecretName;
  std::string DomainName;
  std::string AccountName;
  std::string Username;
  std::string AppInstance;
  std::string HardcodedResponse;
};

struct SecretRuleBlock {
  std::string Name;
  std::int64_t Priority = 0;  // required
  std::string Regexp;         // required
  std::string Type;           // required
  std::string BrenvixURL;
  std::string Team;
  std::string ResourceGroup;
  std::string Project;
  std::string Folder;
  std::string SecretName;
  std::string DomainName;
  std::string AccountName;
  std::string Username;
  std::string AppInstance;
  std::vector<MappingBlock> Mappings;
  std::vector<std::string> AllowEmpty;
  std::string HardcodedResponse;
};

struct SecretsBlock {
  std::vector<OverrideBlock> Overrides;
  std::vector<SecretRuleBlock> Rules;
};

struct ConjurIdentityRuleBlock {
  std::string Name;
  std::int64_t Priority = 0;  // required
  std::string ConjurAccount;
  std::string ConjurService;
  std::string Regexp;  // required
  std::string BrenvixURL;
  std::string Team;
  std::string WorkloadConnection;  // required
  std::string RoleHint;            // required
  std::string Identity;            // required
  std::vector<MappingBlock> Mappings;
  std::vector<std::string> AllowEmpty;
  bool StubAuthorizationResponse = false;
};

struct IdentitiesBlock {
  std::vector<ConjurIdentityRuleBlock> Rules;
};

struct Config {
  std::optional<DefaultsBlock> Defaults;
  std::optional<SecretsBlock> Secrets;
  std::optional<IdentitiesBlock> Identities;
};

struct ParseOptions {
  bool allowHardcodedSecrets = false;
  bool allowStubAuthorization = false;
};
using ParseOption = std::function<void(ParseOptions&)>;

ParseOption WithHardcodedSecretsEnabled();
ParseOption WithStubAuthorizationEnabled();

// Reads the whole file, then ParseConfig. No error here carries a Conjur code.
Result<Config> LoadConfig(const std::string& path, const std::vector<ParseOption>& options = {});
// Parses, decodes and validates; `filename` serves only in messages.
Result<Config> ParseConfig(std::string_view content, std::string_view filename,
                           const std::vector<ParseOption>& options = {});

// The steps of ParseConfig, on their own for tests. None carries a code.
class Regexp;
Status validateConfig(const Config& config, bool allowHardcodedSecrets,
                      bool allowStubAuthorization);
Status validateAllowEmpty(const Regexp& expression, const std::vector<std::string>& names);
Status validateSecretType(std::string_view type);

}  // namespace brenvix::conjurmapper
