// Loading and validating the mapping file. Nothing here carries a Conjur
// code: these failures stop a start or keep the previous mapper on reload.
#include "token-issuer/conjurmapper/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>

#include "platform/core/text.h"
#include "platform/hcl2/decode.h"
#include "platform/hcl2/hcl2.h"
#include "token-issuer/conjurmapper/regex.h"
#include "token-issuer/conjurmapper/url.h"
#include "token-issuer/conjurshared/secret_targets.h"

namespace brenvix::conjurmapper {
namespace {

using hcl2::kRequired;
using hcl2::Schema;

// Like the schemas below, a function-local static: built once on first use, with thread-safe
// initialization, and returned by reference. Nested schemas are fetched through their functions,
// which settles the order of construction.
const Schema<MappingEntry>& EntrySchema() {
  static const Schema<MappingEntry> s = Schema<MappingEntry>()
                                            .Attr("key", &MappingEntry::Key, kRequired)
                                            .Attr("value", &MappingEntry::Value, kRequired);
  return s;
}

const Schema<MappingBlock>& MappingSchema() {
  static const Schema<MappingBlock> s = Schema<MappingBlock>()
                                            .Label("name", &MappingBlock::Name)
                                            .Attr("default", &MappingBlock::Default)
                                            .Blocks("entry", &MappingBlock::Entries, EntrySchema());
  return s;
}

// conjur_account is optional at this point because each identity rule may name its own;
// validateConfig insists that one of the two is set.
const Schema<DefaultsBlock>& DefaultsSchema() {
  static const Schema<DefaultsBlock> s =
      Schema<DefaultsBlock>()
          .Attr("team", &DefaultsBlock::Team, kRequired)
          .Attr("brenvix_url", &DefaultsBlock::BrenvixURL, kRequired)
          .Attr("conjur_account", &DefaultsBlock::ConjurAccount);
  return s;
}

// The attributes that belong to one secret type are all optional here, since which of them are
// needed depends on the value of type. CheckTypeAttributes decides that after decoding.
const Schema<OverrideBlock>& OverrideSchema() {
  using O = OverrideBlock;
  static const Schema<O> s = Schema<O>()
                                 .Label("name", &O::Name)
                                 .Attr("conjur_path", &O::ConjurPath, kRequired)
                                 .Attr("type", &O::Type, kRequired)
                                 .Attr("brenvix_url", &O::BrenvixURL)
                                 .Attr("team", &O::Team)
                                 .Attr("resource_group", &O::ResourceGroup)
                                 .Attr("project", &O::Project)
                                 .Attr("folder", &O::Folder)
                                 .Attr("secret_name", &O::SecretName)
                                 .Attr("domain_name", &O::DomainName)
                                 .Attr("account_name", &O::AccountName)
                                 .Attr("username", &O::Username)
                                 .Attr("app_instance", &O::AppInstance)
                                 .Attr("hardcoded_response", &O::HardcodedResponse);
  return s;
}

// The target attributes carry the same field names as in OverrideBlock, which lets
// CheckTypeAttributes work on both. A new target attribute belongs in both schemas.
const Schema<SecretRuleBlock>& SecretRuleSchema() {
  using R = SecretRuleBlock;
  static const Schema<R> s = Schema<R>()
                                 .Label("name", &R::Name)
                                 .Attr("priority", &R::Priority, kRequired)
                                 .Attr("regexp", &R::Regexp, kRequired)
                                 .Attr("type", &R::Type, kRequired)
                                 .Attr("brenvix_url", &R::BrenvixURL)
                                 .Attr("team", &R::Team)
                                 .Attr("resource_group", &R::ResourceGroup)
                                 .Attr("project", &R::Project)
                                 .Attr("folder", &R::Folder)
                                 .Attr("secret_name", &R::SecretName)
                                 .Attr("domain_name", &R::DomainName)
                                 .Attr("account_name", &R::AccountName)
                                 .Attr("username", &R::Username)
                                 .Attr("app_instance", &R::AppInstance)
                                 .Blocks("mapping", &R::Mappings, MappingSchema())
                                 .Attr("allow_empty", &R::AllowEmpty)
                                 .Attr("hardcoded_response", &R::HardcodedResponse);
  return s;
}

const Schema<SecretsBlock>& SecretsSchema() {
  static const Schema<SecretsBlock> s =
      Schema<SecretsBlock>()
          .Blocks("override", &SecretsBlock::Overrides, OverrideSchema())
          .Blocks("rule", &SecretsBlock::Rules, SecretRuleSchema());
  return s;
}

const Schema<ConjurIdentityRuleBlock>& IdentityRuleSchema() {
  using R = ConjurIdentityRuleBlock;
  static const Schema<R> s =
      Schema<R>()
          .Label("name", &R::Name)
          .Attr("priority", &R::Priority, kRequired)
          .Attr("conjur_account", &R::ConjurAccount)
          .Attr("conjur_service", &R::ConjurService)
          .Attr("regexp", &R::Regexp, kRequired)
          .Attr("brenvix_url", &R::BrenvixURL)
          .Attr("team", &R::Team)
          .Attr("workload_connection", &R::WorkloadConnection, kRequired)
          .Attr("role_hint", &R::RoleHint, kRequired)
          .Attr("identity", &R::Identity, kRequired)
          .Blocks("mapping", &R::Mappings, MappingSchema())
          .Attr("allow_empty", &R::AllowEmpty)
          .Attr("stub_authorization_response", &R::StubAuthorizationResponse);
  return s;
}

const Schema<IdentitiesBlock>& IdentitiesSchema() {
  static const Schema<IdentitiesBlock> s =
      Schema<IdentitiesBlock>().Blocks("rule", &IdentitiesBlock::Rules, IdentityRuleSchema());
  return s;
}

// None of the three blocks is required by the decoder. validateConfig refuses a missing defaults
// block, while secrets and identities may each be left out.
const Schema<Config>& ConfigSchema() {
  static const Schema<Config> s = Schema<Config>()
                                      .Block("defaults", &Config::Defaults, DefaultsSchema())
                                      .Block("secrets", &Config::Secrets, SecretsSchema())
                                      .Block("identities", &Config::Identities, IdentitiesSchema());
  return s;
}

// The type's own attributes; attributes of other types are ignored.
template <typename B>
Status CheckTypeAttributes(const B& b) {
  using namespace conjurshared;
  // Works for overrides and secret rules through their common field names. A type that matches no
  // branch passes, so validateSecretType has to run first, as it does in validateConfig.
  if (b.Type == kSecretTypeADAccount) {
    if (b.DomainName.empty() || b.AccountName.empty()) {
      return Failf("ad_account requires domain_name and account_name");
    }
  } else if (b.Type == kSecretTypeStaticSecret) {
    if (b.ResourceGroup.empty() || b.Project.empty() || b.SecretName.empty()) {
      return Failf("static_secret requires resource_group, project, and secret_name");
    }
  } else if (b.Type == kSecretTypeSaaSApp) {
    // The exception to ignoring other types' attributes: account_name is refused for saas_app. It
    // is tested before the required pair so that someone who wrote account_name in place of
    // username gets the more helpful message.
    if (!b.AccountName.empty())
      return Failf("account_name is not valid for saas_app; use username");
    if (b.AppInstance.empty() || b.Username.empty()) {
      return Failf("saas_app requires app_instance and username");
    }
  }
  return {};
}

}  // namespace

// The comparison is exact and case-sensitive, so "AD_ACCOUNT" and an empty type are both refused.
Status validateSecretType(std::string_view type) {
  using namespace conjurshared;
  if (type == kSecretTypeStaticSecret || type == kSecretTypeADAccount ||
      type == kSecretTypeSaaSApp) {
    return {};
  }
  return Failf("invalid type {} (must be static_secret, ad_account, or saas_app)",
               text::Quote(type));
}

// Catches a misspelt name when the file is loaded. With "^host/(?P<app>[a-z]+)$", allow_empty =
// ["app"] passes and ["stage"] is an error; an empty list always passes.
Status validateAllowEmpty(const Regexp& expression, const std::vector<std::string>& names) {
  const std::vector<std::string>& groups = expression.SubexpNames();
  for (const std::string& name : names) {
    if (name.empty()) return Failf("allow_empty contains an empty name");
    bool found = false;
    // Starts at 1 because entry 0 stands for the whole match and not for a group.
    for (std::size_t i = 1; i < groups.size(); ++i) found = found || groups[i] == name;
    if (!found) {
      return Failf("allow_empty references {} which is not a named capture group in regexp",
                   text::Quote(name));
    }
  }
  return {};
}

// Stops at the first problem, going through defaults, overrides, secret rules and identity rules
// in that order. The two flags come from the security settings and decide whether canned responses
// may appear in the file at all.
Status validateConfig(const Config& c, bool allowHardcodedSecrets, bool allowStubAuthorization) {
  if (!c.Defaults) return Failf("defaults block is required");
  const DefaultsBlock& d = *c.Defaults;
  if (d.Team.empty()) return Failf("defaults.team is required");
  if (d.BrenvixURL.empty()) return Failf("defaults.brenvix_url is required");
  auto scheme = ParseURLScheme(d.BrenvixURL);
  if (!scheme) return Fail(Error::Wrap("defaults.brenvix_url is not a valid URL", scheme.error()));
  if (*scheme != "https" && *scheme != "http") {
    return Failf("defaults.brenvix_url is not a valid URL scheme: {} - must be http or https",
                 *scheme);
  }

  if (c.Secrets) {
    for (const OverrideBlock& o : c.Secrets->Overrides) {
      if (o.ConjurPath.empty())
        return Failf("secrets.override {}: conjur_path is required", text::Quote(o.Name));
      // With the flag on, an override that has a canned response still goes through the type
      // checks below and needs its type's attributes.
      if (!o.HardcodedResponse.empty() && !allowHardcodedSecrets) {
        return Failf(
            "secrets.override {}: hardcoded_response requires "
            "security.enable_hardcoded_secrets = true",
            text::Quote(o.Name));
      }
      if (auto s = validateSecretType(o.Type); !s) {
        return Fail(Error::Wrapf(s.error(), "secrets.override {}", text::Quote(o.Name)));
      }
      if (auto s = CheckTypeAttributes(o); !s) {
        return Fail(Error::Wrapf(s.error(), "secrets.override {}", text::Quote(o.Name)));
      }
    }
    // Maps each priority to the rule that took it, so the error can name both. Identity rules have
    // a map of their own, so a secret rule and an identity rule may share a number.
    std::map<std::int64_t, std::string> priorities;
    for (const SecretRuleBlock& r : c.Secrets->Rules) {
      if (r.Regexp.empty())
        return Failf("secrets.rule {}: regexp is required", text::Quote(r.Name));
      if (!r.HardcodedResponse.empty() && !allowHardcodedSecrets) {
        return Failf(
            "secrets.rule {}: hardcoded_response requires security.enable_hardcoded_secrets = "
            "true",
            text::Quote(r.Name));
      }
      if (auto s = validateSecretType(r.Type); !s) {
        return Fail(Error::Wrapf(s.error(), "secrets.rule {}", text::Quote(r.Name)));
      }
      // If rules "a" and "b" both have priority 10, the error is raised on "b" and names "a" as
      // the other user.
      if (auto it = priorities.find(r.Priority); it != priorities.end()) {
        return Failf("secrets.rule {}: duplicate priority {} (also used by {})",
                     text::Quote(r.Name), r.Priority, text::Quote(it->second));
      }
      priorities.emplace(r.Priority, r.Name);
      // Compiled here only to prove that the expression is valid and to read its group names; the
      // result is dropped at the end of the round.
      auto re = Regexp::Compile(r.Regexp);
      if (!re)
        return Fail(
            Error::Wrapf(re.error(), "secrets.rule {}: invalid regexp", text::Quote(r.Name)));
      if (auto s = validateAllowEmpty(*re, r.AllowEmpty); !s) {
        return Fail(Error::Wrapf(s.error(), "secrets.rule {}", text::Quote(r.Name)));
      }
      if (auto s = CheckTypeAttributes(r); !s) {
        return Fail(Error::Wrapf(s.error(), "secrets.rule {}", text::Quote(r.Name)));
      }
    }
  }

  if (c.Identities) {
    std::map<std::int64_t, std::string> priorities;
    for (const ConjurIdentityRuleBlock& r : c.Identities->Rules) {
      if (r.Regexp.empty())
        return Failf("identities.rule {}: regexp is required", text::Quote(r.Name));
      // Tested as present or absent and not for empty text, unlike hardcoded_response above.
      if (r.StubAuthorizationResponse && !allowStubAuthorization) {
        return Failf(
            "identities.rule {}: stub_authorization_response requires "
            "security.enable_stub_authorization = true",
            text::Quote(r.Name));
      }
      if (r.WorkloadConnection.empty()) {
        return Failf("identities.rule {}: workload_connection is required", text::Quote(r.Name));
      }
      if (r.RoleHint.empty())
        return Failf("identities.rule {}: role_hint is required", text::Quote(r.Name));
      if (r.Identity.empty())
        return Failf("identities.rule {}: identity is required", text::Quote(r.Name));
      if (auto it = priorities.find(r.Priority); it != priorities.end()) {
        return Failf("identities.rule {}: duplicate priority {} (also used by {})",
                     text::Quote(r.Name), r.Priority, text::Quote(it->second));
      }
      priorities.emplace(r.Priority, r.Name);
      // Either place is enough: defaults may omit conjur_account as long as every identity rule
      // sets it, or when there are no identity rules.
      if (r.ConjurAccount.empty() && d.ConjurAccount.empty()) {
        return Failf("identities.rule {}: conjur_account must be set in rule or defaults",
                     text::Quote(r.Name));
      }
      auto re = Regexp::Compile(r.Regexp);
      if (!re) {
        return Fail(
            Error::Wrapf(re.error(), "identities.rule {}: invalid regexp", text::Quote(r.Name)));
      }
      if (auto s = validateAllowEmpty(*re, r.AllowEmpty); !s) {
        return Fail(Error::Wrapf(s.error(), "identities.rule {}", text::Quote(r.Name)));
      }
    }
  }
  return {};
}

// Like the option below, this can only switch its permission on. The order in which the two are
// passed makes no difference.
ParseOption WithHardcodedSecretsEnabled() {
  return [](ParseOptions& o) { o.allowHardcodedSecrets = true; };
}

ParseOption WithStubAuthorizationEnabled() {
  return [](ParseOptions& o) { o.allowStubAuthorization = true; };
}

// Runs in three stages, parse, decode and validate, each starting its error with its own verb and
// the file name. The name is used for messages only; nothing is read from disk here.
Result<Config> ParseConfig(std::string_view content, std::string_view filename,
                           const std::vector<ParseOption>& options) {
  ParseOptions opts;
  for (const ParseOption& apply : options) {
    // An empty option is skipped, not called.
    if (apply) apply(opts);
  }
  auto file = hcl2::Parse(content, filename);
  if (!file) return Failf("parsing {}: {}", filename, file.error().Message());
  Config config;
  hcl2::Diagnostics diags;
  // Problems are collected in diags while the body is decoded, so one failure can report several
  // of them. config may be only partly filled by then and is used only when there are no errors.
  ConfigSchema().DecodeBody(file->body, config, diags);
  if (diags.HasErrors()) return Failf("decoding {}: {}", filename, diags.Error());
  if (auto s = validateConfig(config, opts.allowHardcodedSecrets, opts.allowStubAuthorization);
      !s) {
    return Fail(Error::Wrapf(s.error(), "validating {}", filename));
  }
  return config;
}

Result<Config> LoadConfig(const std::string& path, const std::vector<ParseOption>& options) {
  // Reads errno in its first statement, so it has to be called straight after the failing call;
  // another library call in between could overwrite the reason.
  auto read_failure = [&path](std::string_view op) {
    std::string why = std::error_code(errno, std::generic_category()).message();
    // Lowers an ASCII capital at the start so the reason reads on inside a longer message: "No
    // such file or directory" becomes "open /x: no such file or directory".
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return Fail(Error::Wrapf(Error(fmt::format("{} {}: {}", op, path, why)),
                             "reading conjurmapper config {}", path));
  };
  // The deleter closes the file on every return path and is not called when fopen gave null.
  // Binary mode keeps the bytes as they are on disk.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return read_failure("open");
  std::string content;
  // The loop ends when fread returns 0, so a short read is still appended: 20,000 bytes arrive as
  // 8192, 8192 and 3616.
  char buf[8192];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) content.append(buf, n);
  // fread returns 0 for an error as well as at the end of the file, and only ferror tells them
  // apart. On Linux a directory can be opened for reading and fails only here.
  if (std::ferror(f.get())) return read_failure("read");
  // An empty file is not a read failure; it gets as far as validateConfig, which refuses it for
  // want of a defaults block.
  return ParseConfig(content, path, options);
}

}  // namespace brenvix::conjurmapper
