/*
 * Reveals one account's password once its ids are known. The steps run in a fixed order: build a
 * client, list the reveal access methods, take a key copy, send its public half with the one
 * method, and decrypt the answer with the private half. Each failure ends the call with words
 * naming its step. Nothing is cached here, so the method list is fetched again for each reveal.
 */
#include "token-issuer/relay/account_reveal.h"

#include "token-issuer/relay/revealed_jwe.h"

namespace brenvix::relay {

using conjurshared::kBrenvixBadResponse;

AccountAPI WithDefaults(AccountAPI api, const AccountAPI& defaults) {
  // Members are filled one by one, so a caller can replace a single operation and keep the rest.
  if (!api.ListParents) api.ListParents = defaults.ListParents;
  if (!api.ListAccounts) api.ListAccounts = defaults.ListAccounts;
  if (!api.ListUserAccessMethods) api.ListUserAccessMethods = defaults.ListUserAccessMethods;
  if (!api.RevealPassword) api.RevealPassword = defaults.RevealPassword;
  return api;
}

Result<std::string> RevealAccountPassword(const Context& ctx, const XRMClientFactory& newClient,
                                          const AccountAPI& api, const AccountTarget& target,
                                          const KeyFetcher& keyFetcher,
                                          const std::string& accessToken,
                                          const AccountRevealWords& words) {
  auto client = newClient(target.host, accessToken);
  if (!client) return Fail(client.error());

  auto methods = api.ListUserAccessMethods(ctx, **client, target.team, target.parent_id,
                                           target.account_id, "reveal_password");
  if (auto failure = CallFailure("failed to list user access methods", methods)) {
    return Fail(*failure);
  }
  // An absent list counts as 0 and is refused below. Passing this check also guarantees that
  // front() further down has an element. It comes before the key fetch, so a refused account costs
  // no key copy.
  const std::size_t found = methods.result ? methods.result->size() : 0;
  if (found != 1) {
    return Fail(CodedError(
        kBrenvixBadResponse,
        fmt::format("expected exactly one user access method with REVEAL_PASSWORD privilege, "
                    "found {}",
                    found)));
  }

  auto pair = keyFetcher(ctx, target.host);
  if (!pair) return Fail(Error::Wrap("failed to get RSA key pair", pair.error()));
  // The fetch can succeed and still yield a null pointer, which the code below would dereference.
  if (!*pair) return Failf("failed to get RSA key pair: no key pair");
  // The copy is disposed on every way out from here (its destructor).
  std::unique_ptr<RSAKeyPair> copy = std::move(*pair);

  // Every key the two records share carries over through the JSON form.
  auto json = methods.result->front().MarshalJSON();
  if (!json) {
    return Fail(CodedError(kBrenvixBadResponse, "failed to marshal UserAccessMethod", json.error()));
  }
  AccountRevealRequest body;
  if (auto st = xrm::Unmarshal(*json, body.UserAccessMethod); !st) {
    return Fail(CodedError(kBrenvixBadResponse, "failed to unmarshal UserAccessMethodWithRuleIds",
                           st.error()));
  }
  // Must come from the same copy whose PrivateJWK opens the answer; otherwise the JWE could not be
  // decrypted.
  body.PublicKey = copy->RawPublicKey;

  auto answer = api.RevealPassword(ctx, **client, target.team, target.parent_id,
                                   target.account_id, body);
  if (auto failure = CallFailure(words.reveal, answer)) return Fail(*failure);

  // A missing PasswordJwe becomes empty text and is left to OpenRevealedJwe to judge.
  const std::string jwe =
      answer.result && answer.result->PasswordJwe ? *answer.result->PasswordJwe : std::string();
  auto plain = OpenRevealedJwe(jwe, copy->PrivateJWK);
  // Placed before the error check, so the key is released at once whether or not decryption
  // worked.
  copy->Dispose();
  // An empty plaintext is a success and is returned as an empty password.
  if (!plain) {
    const JweFailure& f = plain.error();
    const std::string_view text = f.parsing ? std::string_view("failed to parse password JWE")
                                            : words.decrypt;
    if (words.jwe_code) return Fail(CodedError(*words.jwe_code, text, f.error));
    return Fail(Error::Wrap(text, f.error));
  }
  return std::string(jose::AsStringView(*plain));
}

}  // namespace brenvix::relay
