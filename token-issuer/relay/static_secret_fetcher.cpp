/*
 * Reads one attribute of a secret: the configured names become ids through a lookup cache, the
 * product reveals the secret encrypted to a public key, and the answer is decrypted and searched
 * for the attribute. Perform drives each read. NewStaticSecretFetcher builds the cache around
 * loadSecret, so resolving happens when the cache decides to load. The ids are shared between
 * callers, while each read makes its own reveal with its caller's token.
 */
#include "token-issuer/relay/static_secret_fetcher.h"

#include <nlohmann/json.hpp>

#include "platform/core/text.h"
#include "platform/jose/secure_bytes.h"
#include "token-issuer/relay/revealed_jwe.h"

namespace brenvix::relay {
namespace {

using conjurshared::kFailedToResolveResource;
using conjurshared::kSecretAttributeNotFound;

// Wipes every text of a parsed secret before its memory goes back.
void WipeStrings(nlohmann::json& j) {
  if (j.is_string()) {
    // A reference to the text inside the document; wiping a copy would leave the original in
    // memory.
    auto& s = j.get_ref<std::string&>();
    jose::SecureWipe(s.data(), s.size());
  } else if (j.is_structured()) {
    for (auto& v : j) WipeStrings(v);
  }
}

// The member `attribute` of the decrypted secret, an object whose values are
// all text (the literal null reads as an object without members).
Result<std::string> PickAttribute(std::string_view plaintext, const std::string& attribute) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(plaintext);
  } catch (const nlohmann::json::exception&) {
    // The parser's message may quote the plaintext: name the fault only.
    return Failf("failed to unmarshal secret: the secret is not valid JSON");
  }
  // Covers the error returns below as well as the good one. Declared after doc, it is destroyed
  // first, while the texts still exist.
  struct Wipe {
    nlohmann::json& j;
    ~Wipe() { WipeStrings(j); }
  } wipe{doc};
  // A null secret thus ends in the attribute-not-found error with its code, not in the error for a
  // wrong type.
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return Failf("failed to unmarshal secret: the secret is not a JSON object");
  // Checks every member, not just the wanted one: {"a":"1","n":2} fails even when a is asked for.
  // The message names the member but leaves its value out.
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      return Failf("failed to unmarshal secret: member {} is not text", text::Quote(name));
    }
  }
  auto it = doc.find(attribute);
  if (it == doc.end()) {
    // The sentinel goes along as a cause so that its code can still be found under the new
    // message.
    return Fail(Error::Make(
        fmt::format("attribute {}: {}", text::Quote(attribute), kSecretAttributeNotFound.Error()),
        {kSecretAttributeNotFound}));
  }
  // The copy is made before wipe clears the text inside doc.
  return it->get<std::string>();
}

}  // namespace

Result<std::optional<SecretIDs>> loadSecret(const Context& ctx, const secretKey& key,
                                            const XRMClientFactory& newClient,
                                            const StaticSecretAPI& api,
                                            const FetchDetails& details) {
  auto client = newClient(key.Host, details.BVXToken);
  if (!client) return Fail(client.error());

  xrm::NullableSecretResolveParent resource_group;
  resource_group.Set(
      xrm::SecretResolveParent().SetName(key.ResourceGroupName).SetType("resource_group"));
  xrm::NullableSecretResolveParent project;
  project.Set(xrm::SecretResolveParent().SetName(key.ProjectName).SetType("project"));
  xrm::ResolveSecretOrFolderRequest body =
      xrm::NewResolveSecretOrFolderRequest(std::move(resource_group), std::move(project));
  body.SetParentFolderPath(key.FolderPath);  // sent also when empty
  body.SetSecretName(key.SecretName);

  auto answer = api.ResolveSecretOrFolder(ctx, **client, key.Team, body);
  // With a status, CallFailure judges the answer by it. Without one the call got no answer, and
  // the error carries kFailedToResolveResource with the underlying error as second cause.
  if (answer.status) {
    if (auto failure = CallFailure("failed to resolve secret", answer)) return Fail(*failure);
  } else if (answer.error || !answer.result) {
    Error cause = answer.error.value_or(Error("no answer"));
    return Fail(Error::Make(
        fmt::format("request failed: {}: {}", kFailedToResolveResource.Error(), cause.Message()),
        {kFailedToResolveResource, cause}));
  }
  if (!answer.result) return Failf("failed to resolve secret: the answer holds no secret");
  const xrm::ResolveSecretOrFolderResponse& r = *answer.result;
  // Filled by position: resource group, project, secret.
  return SecretIDs{r.ResourceGroup.GetId(), r.Project.GetId(), r.GetId()};
}

Result<std::shared_ptr<StaticSecretFetcher>> NewStaticSecretFetcher(
    const Context& ctx, XRMClientFactory newClient, StaticSecretFetcherOptions options) {
  if (!newClient) return Failf("NewStaticSecretFetcher called with nil NewClient");
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<StaticSecretFetcher> f(new StaticSecretFetcher());
  StaticSecretAPI defaults = DefaultStaticSecretAPI();
  if (!options.api.ResolveSecretOrFolder) options.api.ResolveSecretOrFolder = defaults.ResolveSecretOrFolder;
  if (!options.api.RevealSecret) options.api.RevealSecret = defaults.RevealSecret;
  // Both members are set before the cache is built, since the loader copies them.
  f->newClient_ = std::move(newClient);
  f->api_ = std::move(options.api);
  // The loader holds its own copies: a load may outlive the fetcher.
  auto cache = newLookupCacheWithDetails<secretKey, SecretIDs>(
      ctx,
      [newClient = f->newClient_, api = f->api_](const Context& c, const secretKey& key,
                                                 const std::optional<SecretIDs>&,
                                                 const FetchDetails& details) {
        return loadSecret(c, key, newClient, api, details);
      },
      options.cache);
  if (!cache) return Fail(Error::Wrap("failed to create static secret cache", cache.error()));
  f->secretNameToIDCache_ = std::move(*cache);
  return f;
}

Result<std::string> StaticSecretFetcher::Perform(const Context& ctx,
                                                 const conjurshared::StaticSecretConfig& cfg,
                                                 const KeyFetcher& keyFetcher,
                                                 const std::string& accessToken) const {
  secretKey key{cfg.Host,        cfg.Team,           cfg.ResourceGroupName,
                cfg.ProjectName, cfg.SecretFolderPath, cfg.SecretName};
  auto ids = secretNameToIDCache_->GetOrLoadWithDetails(ctx, key, FetchDetails{accessToken});
  if (!ids) return Fail(Error::Wrap("failed to resolve secret", ids.error()));

  // Built for each read. With the ids already cached, this is where an empty token is refused, and
  // the error goes back unwrapped.
  auto client = newClient_(cfg.Host, accessToken);
  if (!client) return Fail(client.error());

  auto pair = keyFetcher(ctx, cfg.Host);
  if (!pair) return Fail(Error::Wrap("failed to get RSA key pair", pair.error()));
  if (!*pair) return Failf("failed to get RSA key pair: no key pair");
  // The copy is disposed on every way out from here.
  std::unique_ptr<RSAKeyPair> copy = std::move(*pair);

  xrm::SecretRevealRequest body;
  // The secret comes back encrypted to this key, so PrivateJWK below must come from the same copy.
  body.SetPublicKey(copy->RawPublicKey);
  auto answer = api_.RevealSecret(ctx, **client, cfg.Team, *ids, body);
  if (auto failure = CallFailure("failed to reveal secret", answer)) return Fail(*failure);

  // A missing secret_jwe becomes empty text, which OpenRevealedJwe reports as a parse failure.
  const std::string jwe =
      answer.result && answer.result->SecretJwe ? *answer.result->SecretJwe : std::string();
  auto plain = OpenRevealedJwe(jwe, copy->PrivateJWK);
  // The private key has had its last use, so it is disposed before the result is looked at.
  copy->Dispose();
  if (!plain) {
    return Fail(Error::Wrap(plain.error().parsing ? "failed to parse JWE" : "failed to decrypt secret",
                            plain.error().error));
  }
  return PickAttribute(jose::AsStringView(*plain), cfg.AttributeName);
}

}  // namespace brenvix::relay
