// Fakes for the Conjur service's tests: a scripted mapper, recording
// fetchers, and the context a secret read runs under.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "token-issuer/api/conjur_server/auth.h"
#include "token-issuer/conjur/fetchers.h"
#include "token-issuer/conjur/mapper_view.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjur::testing {

// Logins and variable ids mapped by exact text; anything else fails with
// 6005 as the real mapper does when no rule matches.
class FakeMapper : public ConjurMapper {
 public:
  std::map<std::string, ResolvedConjurIdentity> identities;  // by login
  std::map<std::string, ResolvedSecret> secrets;             // by identifier
  // One map serves both logins and identifiers, and it is looked at before the maps above, so a
  // name that is in both places fails.
  std::map<std::string, Error> failures;                     // by identifier or login
  // Guards the two request logs, which the const resolve methods append to. The three maps are
  // read without it, so a test fills them before calls start on other threads.
  mutable std::mutex mu;
  mutable std::vector<ConjurIdentityRequest> identity_requests;
  mutable std::vector<SecretRequest> secret_requests;

  // The request is recorded before the lookup, so refused logins show up in identity_requests too.
  // Only Login decides the answer; the rest of the request is kept for the test to inspect.
  Result<ResolvedConjurIdentity> ResolveConjurIdentity(
      const ConjurIdentityRequest& request) const override {
    {
      std::lock_guard lock(mu);
      identity_requests.push_back(request);
    }
    if (auto f = failures.find(request.Login); f != failures.end()) return Fail(f->second);
    auto it = identities.find(request.Login);
    if (it == identities.end()) return Fail(conjurshared::kNoMatchingPattern);
    return it->second;
  }

  // The identifier is matched exactly as given, while ResolveMulti trims its ids first. Success
  // always holds a value here, since an unmapped identifier comes back as an error and not as
  // nullopt.
  Result<std::optional<ResolvedSecret>> Resolve(const SecretRequest& request) const override {
    {
      std::lock_guard lock(mu);
      secret_requests.push_back(request);
    }
    auto one = One(request.Identifier);
    if (!one) return Fail(one.error());
    ResolvedSecret s = *one;
    // The request's version replaces whatever the scripted entry held, so a test can follow it
    // through to the fetch.
    s.Version = request.Version;
    return std::optional<ResolvedSecret>(std::move(s));
  }

  // Batch lookups are not added to secret_requests. The first id that fails ends the batch with
  // its error and drops the results gathered so far; an empty list gives an empty map.
  Result<std::map<std::string, ResolvedSecret>> ResolveMulti(
      const std::vector<std::string>& ids) const override {
    std::map<std::string, ResolvedSecret> out;
    for (const std::string& raw : ids) {
      std::string id = Trim(raw);
      if (id.empty()) continue;
      auto one = One(id);
      if (!one) return Fail(one.error());
      // Keyed by the trimmed id, so {" a ", "", "a"} gives the single entry "a"; emplace keeps the
      // first result for a repeated id.
      out.emplace(id, *one);
    }
    return out;
  }

 private:
  Result<ResolvedSecret> One(const std::string& id) const {
    if (auto f = failures.find(id); f != failures.end()) return Fail(f->second);
    auto it = secrets.find(id);
    if (it == secrets.end()) return Fail(conjurshared::kNoMatchingPattern);
    return it->second;
  }
  static std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\r\n");
    // e is the index of the last kept character, hence the + 1: for " ab " b is 1 and e is 2,
    // which gives a length of 2.
    return s.substr(b, e - b + 1);
  }
};

inline ResolvedSecret StaticTarget(std::string secret_name, std::string host = "https://bvx.test") {
  ResolvedSecret r;
  r.Type = std::string(conjurshared::kSecretTypeStaticSecret);
  // The values are positional, so they must stay in the order of the struct's fields. Type and the
  // member that goes with it are set together, as in the two helpers below.
  r.StaticSecret = conjurshared::StaticSecretConfig{
      std::move(host), "team-a", "rg", "proj", "folder", std::move(secret_name), "password"};
  return r;
}
inline ResolvedSecret ADTarget(std::string account) {
  ResolvedSecret r;
  r.Type = std::string(conjurshared::kSecretTypeADAccount);
  r.ADAccount = conjurshared::ADAccountConfig{"https://bvx.test", "team-a", "corp.example",
                                              std::move(account)};
  return r;
}
inline ResolvedSecret SaaSTarget(std::string username) {
  ResolvedSecret r;
  r.Type = std::string(conjurshared::kSecretTypeSaaSApp);
  r.SaaSApp =
      conjurshared::SaaSAppConfig{"https://bvx.test", "team-a", "crm-prod", std::move(username)};
  return r;
}

// One recorded fetch.
struct Fetch {
  std::string kind;    // "static_secret", "ad_account" or "saas_app"
  std::string target;  // the secret name, account name or username
  std::string token;
};

// Fetchers answering from a map of target name -> value (or failure);
// unknown names give no value.
struct FakeFetchers {
  // A name stored with nullopt answers just like an unknown name: success without a value.
  std::map<std::string, std::optional<std::string>> values;
  std::map<std::string, Error> failures;
  std::mutex mu;
  std::vector<Fetch> fetches;

  // Each call is recorded before its outcome is chosen, so failed fetches count in Fetches(). A
  // scripted failure wins over a value for the same name.
  Result<std::optional<std::string>> Answer(std::string kind, const std::string& name,
                                            const std::string& token) {
    std::lock_guard lock(mu);
    fetches.push_back({std::move(kind), name, token});
    if (auto f = failures.find(name); f != failures.end()) return Fail(f->second);
    auto it = values.find(name);
    if (it == values.end()) return std::optional<std::string>();
    return it->second;
  }

  // The closures capture this, so the fake has to outlive the returned Fetchers and any service
  // built from them.
  Fetchers Get() {
    Fetchers f;
    f.static_secret = [this](const Context&, conjurshared::StaticSecretConfig t,
                             const std::string& token) {
      return Answer("static_secret", t.SecretName, token);
    };
    f.ad_account = [this](const Context&, conjurshared::ADAccountConfig t,
                          const std::string& token) {
      return Answer("ad_account", t.AccountName, token);
    };
    f.saas_app = [this](const Context&, conjurshared::SaaSAppConfig t, const std::string& token) {
      return Answer("saas_app", t.Username, token);
    };
    return f;
  }
  // Returns a copy made under the lock, so a test can look through it while other threads go on
  // fetching.
  std::vector<Fetch> Fetches() {
    std::lock_guard lock(mu);
    return fetches;
  }
};

// The context of a secret read whose Authorization header held `token`.
inline Context WithToken(const std::string& token, Context parent = Context::Background()) {
  return parent.WithValue(std::string(tokenissuer::api::conjur_server::kBVXTokenKey), token);
}

}  // namespace brenvix::conjur::testing
