// A fake of the product's account endpoints (Active Directory or SaaS
// application): answers from its fields and records every call with the
// token it carried.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "token-issuer/relay/account_api.h"
#include "token-issuer/relay/fetcher_test_support.h"

namespace brenvix::relay::testing {

struct AccountCall {
  // Record fills this by position and every field is a string, so a reordering here would still
  // compile and silently put values under the wrong names. A field that an operation has no value
  // for stays empty.
  std::string op, team, token, parent, account, filter, body;
};

class FakeAccountProduct : public CallLog<AccountCall> {
 public:
  using Call = AccountCall;
  // An entry in failures takes the value out of the answer even when both fields are unset; the
  // two are passed on as they are, so a test can set either one alone.
  struct Failure {
    std::optional<int> status;
    std::optional<Error> error;
  };

  std::vector<ListedParent> parents{{"parent-1", "wanted"}};
  std::vector<ListedAccount> accounts{
      {ListedAccountDetails{"acct-1", "svc", xrm::ServiceAccountStatusDetail("VAULTED")}}};
  std::vector<xrm::UserAccessMethod> methods{Method()};
  std::string password = "pa55";
  Encrypter how = Encrypter::kOwn;
  // An empty string that is set counts too: it is sent as it is.
  std::optional<std::string> jwe;  // replaces the encrypted password
  // By operation: "parents", "accounts", "methods", "reveal".
  std::map<std::string, Failure> failures;

  static xrm::UserAccessMethod Method() {
    xrm::UserAccessMethod m;
    m.Identity = "svc";
    m.AccessCredential = "password";
    m.ServerHostName = "";
    m.UserAccessType = "reveal_password";
    m.ResourceStatus = "ok";
    m.SudoDisplayName = "";
    m.RuleIds = std::vector<std::string>{"rule-1"};
    return m;
  }

  // The functions hold this, so the fake must outlive the returned API. They read the fields at
  // call time, so a change made after Api() shows in the next call. The log has a lock but these
  // fields have none: set them while no call is running.
  AccountAPI Api() {
    AccountAPI api;
    api.ListParents = [this](const Context&, xrm::APIClient& c, const std::string& team,
                             const std::string& filter) {
      // Recorded ahead of the answer, so a call that is set to fail is logged too. The filter is
      // only noted: the whole list comes back whatever it says.
      Record({"parents", team, TokenOf(c), "", "", filter, ""});
      return Answer("parents", parents);
    };
    api.ListAccounts = [this](const Context&, xrm::APIClient& c, const std::string& team,
                              const std::string& parent, const std::string& filter) {
      Record({"accounts", team, TokenOf(c), parent, "", filter, ""});
      return Answer("accounts", accounts);
    };
    api.ListUserAccessMethods = [this](const Context&, xrm::APIClient& c, const std::string& team,
                                       const std::string& parent, const std::string& account,
                                       const std::string& privilege) {
      // The privilege goes into the filter field.
      Record({"methods", team, TokenOf(c), parent, account, privilege, ""});
      return Answer("methods", methods);
    };
    api.RevealPassword = [this](const Context&, xrm::APIClient& c, const std::string& team,
                                const std::string& parent, const std::string& account,
                                const AccountRevealRequest& body) {
      std::string json = "{\"public_key\":" + *body.PublicKey.MarshalJSON() +
                         ",\"user_access_method\":" + *body.UserAccessMethod.MarshalJSON() + "}";
      Record({"reveal", team, TokenOf(c), parent, account, "", json});
      AccountRevealAnswer a;
      // Encryption runs even when a failure is set for "reveal"; Answer then drops the result.
      a.PasswordJwe = jwe ? *jwe : EncryptTo(body.PublicKey, password, how);
      return Answer("reveal", a);
    };
    return api;
  }

 private:
  template <typename T>
  ProductAnswer<T> Answer(const std::string& op, T value) {
    if (auto it = failures.find(op); it != failures.end()) {
      return {std::nullopt, it->second.status, it->second.error};
    }
    return {std::move(value), 200, std::nullopt};
  }
};

}  // namespace brenvix::relay::testing
