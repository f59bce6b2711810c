// Which secret target a Conjur variable id stands for.
#include <chrono>

#include "logattr/logattr.h"
#include "platform/core/text.h"
#include "token-issuer/conjurmapper/mapper.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjurmapper {
namespace {

using conjurshared::ADAccountConfig;
using conjurshared::kSecretTypeADAccount;
using conjurshared::kSecretTypeSaaSApp;
using conjurshared::kSecretTypeStaticSecret;
using conjurshared::SaaSAppConfig;
using conjurshared::StaticSecretConfig;

// Turns a variable id into the target it stands for: an AD account, a static secret or a SaaS app.
// Overrides are looked up first by exact id, then the rules are searched in stored order and the
// first match decides. An override's target values are taken as written, while a rule's templates
// are filled from its captures after the empty check and the mappings. Both paths fill the one
// target that fits the type and may add a fixed response in which {now} gives the clock's time.
// Batches repeat the same lookup for each id that is not blank.
constexpr std::string_view kDefaultAttribute = "password";

// The last branch of both builders ends here, so a type that is none of the three fails as a
// misconfigured mapping instead of giving a result without a target.
Error UnknownType(std::string_view type) {
  return Error::Wrapf(conjurshared::kMisconfiguredMapping, "unknown secret type {}",
                      text::Quote(type));
}

// White space, Unicode's included, removed from both ends.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const text::Utf8Char c = text::DecodeUtf8(s, start);
    if (!text::IsUnicodeSpace(c.code_point)) break;
    start += c.size;
  }
  std::size_t end = start;
  std::size_t kept_end = start;
  // Spaces inside the text stay, because kept_end moves only past a character that is not a space:
  // " a b " starts at 1, ends at 4 and gives "a b". Stepping by the decoded size keeps multi-byte
  // characters whole.
  while (end < s.size()) {
    const text::Utf8Char c = text::DecodeUtf8(s, end);
    end += c.size;
    if (!text::IsUnicodeSpace(c.code_point)) kept_end = end;
  }
  return s.substr(start, kept_end - start);
}

}  // namespace

// Whole seconds since the clock's epoch, as decimal text with any fraction cut off. The time comes
// from clock_, so a test can fix it.
std::string Mapper::NowText() const {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
}

Result<ResolvedSecret> Mapper::Resolve(const SecretRequest& request) const {
  const std::string& id = request.Identifier;
  // The version has no say in which target is chosen. It only causes this warning and is copied
  // into the result.
  if (request.Version) {
    l_.Warn("version parameter isn't supported (yet)",
            {{"identifier", id}, logattr::Int32("version", *request.Version)});
  }
  if (auto it = overrides_.find(id); it != overrides_.end()) {
    l_.Debug("successfully matched override",
             {{"identifier", id}, {"overrideName", it->second.Name}});
    return buildFromOverride(it->second, request.Version);
  }
  for (const CompiledSecretRule& rule : secretRules_) {
    auto submatches = rule.compiled.FindSubmatch(id);
    if (submatches.empty()) continue;
    // The first matching rule decides; no later rule is tried.
    l_.Debug("successfully matched rule", {{"identifier", id}, {"ruleName", rule.block.Name}});
    Captures captures = buildCaptureMap(rule.compiled, submatches);
    // This runs before the builder applies the mappings, so a mapping's default cannot stand in
    // for an empty capture.
    if (auto s = checkCapturesNonEmpty(captures, rule.block.AllowEmpty); !s) {
      return Fail(Error::Wrapf(s.error(), "secrets.rule {}", text::Quote(rule.block.Name)));
    }
    return buildResolvedSecretFromRule(rule, std::move(captures), request.Version);
  }
  l_.Debug("no match found", {{"identifier", id}});
  return Fail(Error::Wrapf(conjurshared::kNoMatchingPattern, "path {}", text::Quote(id)));
}

// The first id that fails ends the whole batch, and results already gathered are dropped. Results
// are keyed by the trimmed id, so " a" and "a" share one entry.
Result<std::map<std::string, ResolvedSecret>> Mapper::ResolveMulti(
    const std::vector<std::string>& ids) const {
  std::map<std::string, ResolvedSecret> out;
  for (const std::string& raw : ids) {
    std::string_view id = TrimSpace(raw);
    if (id.empty()) continue;
    SecretRequest request;
    request.Identifier = std::string(id);
    auto resolved = Resolve(request);
    if (!resolved) {
      return Fail(Error::Wrapf(resolved.error(), "resolving variable {}", text::Quote(id)));
    }
    out.insert_or_assign(std::move(request.Identifier), std::move(*resolved));
  }
  return out;
}

Result<ResolvedSecret> Mapper::buildFromOverride(const OverrideBlock& o,
                                                 std::optional<std::int32_t> version) const {
  // The override path has no captures, so address and team do not go through the template
  // expansion that the rule path uses, and braces in them stay as written.
  std::string host = resolveHost(o.BrenvixURL);
  std::string team = resolveTeam(o.Team);
  ResolvedSecret out;
  out.Type = o.Type;
  out.Version = version;
  if (o.Type == kSecretTypeADAccount) {
    out.ADAccount = ADAccountConfig{host, team, o.DomainName, o.AccountName};
  } else if (o.Type == kSecretTypeStaticSecret) {
    out.StaticSecret = StaticSecretConfig{host,
                                          team,
                                          o.ResourceGroup,
                                          o.Project,
                                          o.Folder,
                                          o.SecretName,
                                          std::string(kDefaultAttribute)};
  } else if (o.Type == kSecretTypeSaaSApp) {
    out.SaaSApp = SaaSAppConfig{host, team, o.AppInstance, o.Username};
  } else {
    return Fail(UnknownType(o.Type));
  }
  if (!o.HardcodedResponse.empty()) {
    // "now" is the only name known here. Any other reference, as in "{now}{user}", fails as an
    // undefined capture.
    auto text = expand(o.HardcodedResponse, Captures{{"now", NowText()}});
    if (!text) {
      return Fail(Error::Wrapf(text.error(), "secrets.override {}: hardcoded_response",
                               text::Quote(o.Name)));
    }
    out.HardcodedResponse = std::move(*text);
  }
  return out;
}

Result<ResolvedSecret> Mapper::buildResolvedSecretFromRule(
    const CompiledSecretRule& rule, Captures captures, std::optional<std::int32_t> version) const {
  const SecretRuleBlock& b = rule.block;
  const std::string name = text::Quote(b.Name);
  auto failed = [&name](std::string_view what, const Error& cause) {
    return Fail(Error::Wrapf(cause, "secrets.rule {}: {}", name, what));
  };
  std::unordered_set<std::string> from_file;
  // The mappings rewrite captures in place, so they must run before the first template is
  // expanded.
  if (auto s = applyMappings(rule.mappings, captures, &from_file); !s) {
    return Fail(Error::Wrapf(s.error(), "secrets.rule {}", name));
  }
  auto host = expandHost(b.BrenvixURL, captures, from_file);
  if (!host) return failed("expanding brenvix_url", host.error());
  auto team = expandTeam(b.Team, captures);
  if (!team) return failed("expanding team", team.error());

  ResolvedSecret out;
  out.Type = b.Type;
  out.Version = version;
  // Each target attribute in turn; the first failure is reported by name.
  std::optional<Error> failure;
  // After one failure the later calls return empty text and leave the error alone, so the
  // attribute named is the first to fail in the order of the calls below.
  auto field = [&](std::string_view what, const std::string& tmpl) -> std::string {
    if (failure) return {};
    auto v = expand(tmpl, captures);
    if (!v) {
      failure = Error::Wrapf(v.error(), "secrets.rule {}: {}", name, what);
      return {};
    }
    return std::move(*v);
  };
  if (b.Type == kSecretTypeADAccount) {
    ADAccountConfig t{*host, *team, {}, {}};
    t.DomainName = field("domain_name", b.DomainName);
    t.AccountName = field("account_name", b.AccountName);
    out.ADAccount = std::move(t);
  } else if (b.Type == kSecretTypeStaticSecret) {
    StaticSecretConfig t{*host, *team, {}, {}, {}, {}, {}};
    t.ResourceGroupName = field("resource_group", b.ResourceGroup);
    t.ProjectName = field("project", b.Project);
    t.SecretFolderPath = field("folder", b.Folder);
    t.SecretName = field("secret_name", b.SecretName);
    // The attribute is read straight from the captures, not from a template. "password" is used
    // only when the map has no such key; a key with an empty value gives an empty attribute name.
    auto attribute = captures.find("attribute");
    t.AttributeName =
        attribute != captures.end() ? attribute->second : std::string(kDefaultAttribute);
    out.StaticSecret = std::move(t);
  } else if (b.Type == kSecretTypeSaaSApp) {
    SaaSAppConfig t{*host, *team, {}, {}};
    t.AppInstanceName = field("app_instance", b.AppInstance);
    t.Username = field("username", b.Username);
    out.SaaSApp = std::move(t);
  } else {
    return Fail(UnknownType(b.Type));
  }
  // A target may be half filled at this point, so the failure has to be returned before anything
  // uses it.
  if (failure) return Fail(*failure);

  if (!b.HardcodedResponse.empty()) {
    // The targets were filled before "now" was set: there it is only a group.
    captures["now"] = NowText();
    auto text = expand(b.HardcodedResponse, captures);
    if (!text) return failed("hardcoded_response", text.error());
    out.HardcodedResponse = std::move(*text);
  }
  return out;
}

}  // namespace brenvix::conjurmapper
