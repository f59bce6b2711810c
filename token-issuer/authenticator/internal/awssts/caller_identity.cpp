/*
 * Turns an STS answer into the kind and name of a principal. The checks go from the whole to its
 * parts: presence, account, ARN syntax, agreement of the two accounts, then the resource type,
 * which decides how the remainder is split. An incomplete or contradictory answer fails as
 * invalid, while a well-formed ARN of another kind, or without a name, fails as unsupported.
 */
#include "token-issuer/authenticator/internal/awssts/caller_identity.h"

#include <fmt/format.h>

#include "platform/core/text.h"
#include "token-issuer/authenticator/internal/awssts/arn.h"
#include "token-issuer/authenticator/internal/awssts/errors.h"
#include "token-issuer/authenticator/internal/awssts/httputil.h"

namespace brenvix::authenticator::awssts {

Result<ParsedIdentity> CallerIdentity::Parse() const { return ParseCallerIdentity(this); }

Result<ParsedIdentity> ParseCallerIdentity(const CallerIdentity* id) {
  const Error& invalid = ErrInvalidCallerIdentityResponse();
  if (id == nullptr) return Fail(Failure(invalid, "no caller identity"));
  if (id->Account.empty()) return Fail(Failure(invalid, "no account"));
  auto arn = ParseARN(id->Arn);
  if (!arn) {
    return Fail(Failure(
        invalid, fmt::format("invalid arn {}: {}", text::Quote(id->Arn), arn.error().Message())));
  }
  // Account is known to be non-empty here, so an ARN with an empty account section fails as well.
  if (arn->account_id != id->Account) {
    return Fail(
        Failure(invalid, fmt::format("arn account {}, caller account {}",
                                     text::Quote(arn->account_id), text::Quote(id->Account))));
  }
  std::string_view resource = arn->resource;
  std::size_t slash = resource.find('/');
  // With no slash, substr(0, npos) takes the whole resource: "root" gives type "root" and an empty
  // rest.
  std::string_view type = resource.substr(0, slash);
  std::string_view rest =
      slash == std::string_view::npos ? std::string_view{} : resource.substr(slash + 1);

  ParsedIdentity out;
  out.Account = id->Account;
  out.ResourceType = std::string(type);
  auto unsupported = [&] {
    return Fail(Failure(ErrUnsupportedCallerIdentity(), text::Quote(resource)));
  };
  if (type == "user") {
    // The name follows the last slash: "division/team/alice" gives "alice", and "path/" gives an
    // empty name that the check at the end refuses.
    std::size_t last = rest.rfind('/');
    out.ResourceName = std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
    out.ResourceID = id->UserID;
  } else if (type == "assumed-role") {
    // Only the first slash splits, since the session may hold more: "deployer/session/with/slash"
    // gives the role "deployer" and the session "session/with/slash".
    std::size_t s = rest.find('/');
    if (s == std::string_view::npos || s + 1 == rest.size()) return unsupported();
    out.ResourceName = std::string(rest.substr(0, s));
    out.SessionInfo = std::string(rest.substr(s + 1));
    // "AROAX:build-7" is cut to "AROAX"; an id without a colon is kept whole.
    std::string_view uid = id->UserID;
    out.ResourceID = std::string(uid.substr(0, uid.find(':')));
  } else if (type == "federated-user") {
    out.ResourceName = std::string(rest);
  } else {
    return unsupported();
  }
  // Catches names left empty by any branch, such as "user/path/", "assumed-role//s" or a bare
  // "federated-user".
  if (out.ResourceName.empty()) return unsupported();
  return out;
}

}  // namespace brenvix::authenticator::awssts
