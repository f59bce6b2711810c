// Which product identity a Conjur login stands for.
#include "platform/core/text.h"
#include "token-issuer/conjurmapper/mapper.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjurmapper {

// Resolves a login to an identity by trying the rules in stored order and stopping at the first
// whose service, account and expression all accept it. That rule's captures are checked for empty
// values, then rewritten by its mappings, then expanded into the address, team, connection, role
// hint and identity templates. The order matters because each step reads the capture map as the
// earlier one left it. A failure after the match ends the lookup with an error naming the rule,
// even if a later rule would also accept the login.
Result<ResolvedConjurIdentity> Mapper::ResolveConjurIdentity(
    const ConjurIdentityRequest& request) const {
  for (const CompiledConjurIdentityRule& rule : identityRules_) {
    const ConjurIdentityRuleBlock& b = rule.block;
    // A rule serves either API-key logins or one JWT authenticator's.
    if (b.ConjurService != request.ServiceID) continue;
    // A rule without its own account takes only the configured default, not any account. The
    // comparison is exact, so a request for "ACCT" misses a rule for "acct".
    const std::string& account =
        b.ConjurAccount.empty() ? defaults_.ConjurAccount : b.ConjurAccount;
    if (account != request.Account) continue;
    auto submatches = rule.compiled.FindSubmatch(request.Login);
    if (submatches.empty()) continue;

    // The first accepting rule decides, whatever happens next.
    l_.Debug("identities.rule matched", {{"conjurAccount", request.Account},
                                         {"conjurService", request.ServiceID},
                                         {"conjurIdentity", request.Login},
                                         {"rule", b.Name}});
    Captures captures = buildCaptureMap(rule.compiled, submatches);
    if (auto s = checkCapturesNonEmpty(captures, b.AllowEmpty); !s) {
      return Fail(Error::Wrapf(s.error(), "identities.rule {}", text::Quote(b.Name)));
    }
    // Filled by applyMappings and read by expandHost, which must tell values written in the file
    // from text the caller sent.
    std::unordered_set<std::string> from_file;
    if (auto s = applyMappings(rule.mappings, captures, &from_file); !s) {
      return Fail(Error::Wrapf(s.error(), "identities.rule {}", text::Quote(b.Name)));
    }
    return buildFromConjurIdentityRule(rule, captures, from_file);
  }
  l_.Debug("no identities.rule matched", {{"conjurAccount", request.Account},
                                          {"conjurService", request.ServiceID},
                                          {"conjurIdentity", request.Login}});
  // The code goes in twice: its text opens the message, and as the wrapped error it can still be
  // found by FindConjurCode.
  Error code = conjurshared::kNoMatchingPattern;
  return Fail(Error::Make(fmt::format("{}: no identities.rule matched for host identifier {}",
                                      code.Message(), text::Quote(request.Login)),
                          {code}));
}

Result<ResolvedConjurIdentity> Mapper::buildFromConjurIdentityRule(
    const CompiledConjurIdentityRule& rule, const Captures& captures,
    const std::unordered_set<std::string>& from_file) const {
  const ConjurIdentityRuleBlock& b = rule.block;
  auto failed = [&b](std::string_view what, const Error& cause) {
    return Fail(Error::Wrapf(cause, "identities.rule {}: expanding {}", text::Quote(b.Name), what));
  };
  ResolvedConjurIdentity out;
  // Only the address expansion takes from_file. A caller's "eu#x" becomes "eu%23x" in an address
  // but stays "eu#x" in a connection name.
  auto host = expandHost(b.BrenvixURL, captures, from_file);
  if (!host) return failed("brenvix_url", host.error());
  out.BrenvixURL = std::move(*host);
  auto team = expandTeam(b.Team, captures);
  if (!team) return failed("team", team.error());
  out.TeamName = std::move(*team);
  auto connection = expand(b.WorkloadConnection, captures);
  if (!connection) return failed("workload_connection", connection.error());
  out.WorkloadConnectionName = std::move(*connection);
  auto role_hint = expand(b.RoleHint, captures);
  if (!role_hint) return failed("role_hint", role_hint.error());
  out.RoleHint = std::move(*role_hint);
  auto identity = expand(b.Identity, captures);
  if (!identity) return failed("identity", identity.error());
  out.Identity = std::move(*identity);
  out.StubAuthorization = b.StubAuthorizationResponse;
  return out;
}

}  // namespace brenvix::conjurmapper
