// What the two account fetchers (Active Directory, SaaS application) ask of
// the product: the parent objects by name (domains, application instances),
// the accounts of a parent by name, an account's access methods, and the
// reveal of its password encrypted to the relay's key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/xrm/api_client.h"
#include "client/xrm/models/json_web_keys.h"
#include "client/xrm/models/models_fwd.h"
#include "client/xrm/models/user_access_methods.h"
#include "platform/core/context.h"
#include "token-issuer/relay/product_call.h"

namespace brenvix::relay {

// One entry of a parent listing: an Active Directory domain or a SaaS
// application instance.
struct ListedParent {
  std::optional<std::string> ID;
  std::optional<std::string> Name;
};

// The account of one entry of an account listing, as far as it is read.
struct ListedAccountDetails {
  std::optional<std::string> ID;
  std::optional<std::string> Username;
  std::optional<xrm::ServiceAccountStatusDetail> AccountStatusDetail;
};
struct ListedAccount {
  std::optional<ListedAccountDetails> Account;
};

struct AccountRevealRequest {
  xrm::RawJSONWebKey PublicKey;
  xrm::UserAccessMethodWithRuleIds UserAccessMethod;
};
struct AccountRevealAnswer {
  std::optional<std::string> PasswordJwe;
};

// The four calls, each made through the client built for it. An absent list
// in an answer counts as empty.
struct AccountAPI {
  std::function<ProductAnswer<std::vector<ListedParent>>(
      const Context&, xrm::APIClient&, const std::string& team, const std::string& filter)>
      ListParents;
  std::function<ProductAnswer<std::vector<ListedAccount>>(
      const Context&, xrm::APIClient&, const std::string& team, const std::string& parent_id,
      const std::string& filter)>
      ListAccounts;
  std::function<ProductAnswer<std::vector<xrm::UserAccessMethod>>(
      const Context&, xrm::APIClient&, const std::string& team, const std::string& parent_id,
      const std::string& account_id, const std::string& privilege_type)>
      ListUserAccessMethods;
  std::function<ProductAnswer<AccountRevealAnswer>(
      const Context&, xrm::APIClient&, const std::string& team, const std::string& parent_id,
      const std::string& account_id, const AccountRevealRequest&)>
      RevealPassword;
};

// The Active Directory account operations of the SDK.
AccountAPI DefaultADAccountAPI();
// The SaaS application account operations of the SDK.
AccountAPI DefaultSaaSAppAPI();

}  // namespace brenvix::relay
