/*
 * Turns the API key of an issue request into the identity and fields of a workload. Extraction
 * only parses the key; authentication then checks its signature, fetches the stored record through
 * the shared cache, compares secret hashes and asks the policy. Each step returns at its first
 * failure, so the fields are built only for a key whose secret matched.
 */
#include "token-issuer/authenticator/apikey/authenticator.h"

#include <openssl/crypto.h>

#include <array>

#include "platform/jose/jwk.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::apikey {
namespace {

namespace ec = tokenissuer::errors;
using tokenissuer::models::WorkloadAuthDetails;

constexpr std::string_view kCredentialType = "api_key";

}  // namespace

// Checks nothing itself and relies on NewAuthenticator for that. A null hasher_ is let through
// here and fails each authentication at the hash step.
Authenticator::Authenticator(ConnectionConfig config, std::string team_name,
                             std::shared_ptr<const jose::JwkSet> keys,
                             std::span<const unsigned char> pepper,
                             std::shared_ptr<APIKeyHashCache> cache, logging::Logger l)
    : ConnectionAuthenticator(std::move(config), std::move(l)),
      team_name_(std::move(team_name)),
      pub_key_set_(std::move(keys)),
      hasher_(SecretHasher::New(pepper)),
      hash_cache_(std::move(cache)) {}

Result<std::unique_ptr<Authenticator>> Authenticator::NewAuthenticator(
    std::string team_name, std::shared_ptr<const jose::JwkSet> pub_key_set,
    std::span<const unsigned char> pepper_key, std::shared_ptr<APIKeyHashCache> hash_cache,
    ConnectionConfig config) {
  // Comes first because the later checks read through config.
  if (!config) return Failf("invalid configuration: missing workload connection config");
  if (config->WorkloadConnectionId.empty())
    return Failf("invalid configuration: missing workload connection id");
  if (team_name.empty()) return Failf("invalid configuration: missing team name");
  if (!pub_key_set || pub_key_set->empty())
    return Failf("invalid configuration: missing public keys");
  if (pepper_key.empty()) return Failf("invalid configuration: missing secret hash pepper key");
  if (!hash_cache) return Failf("invalid configuration: missing api key hash cache");
  if (config->WorkloadIdentityClaim.empty())
    return Failf("invalid configuration: missing workload identity claim");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Authenticator>(new Authenticator(
      std::move(config), std::move(team_name), std::move(pub_key_set), pepper_key,
      std::move(hash_cache),
      logging::GetLogger().With({logging::ComponentAttr("APIKeyAuthenticator")})));
}

Result<IdentityDocument> Authenticator::ExtractWorkloadIdentityDocument(
    const Context&, const tokenissuer::api::models::IssueRequest& request) {
  // The type is checked before the key, so a request of another type gets the mismatch error even
  // when it has no key.
  if (!CredentialTypeIs(request.credential_type, kCredentialType))
    return Fail(ec::kCredentialTypeMismatch);
  if (!request.api_key) return Fail(ec::kMissingAPIKeyCredential);
  auto key = ParseAPIKeyString(*request.api_key);
  if (!key) return Fail(key.error());
  return IdentityDocument(std::move(*key));
}

Result<WorkloadAuthDetails> Authenticator::AuthenticateAndExtractFields(
    const Context& ctx, const IdentityDocument& document) {
  // The pointer form of any_cast gives null for another type instead of throwing.
  const auto* key = std::any_cast<APIKey>(&document);
  if (key == nullptr) {
    logger().ErrorContext(ctx, "identity document is not *APIKey",
                          {{"type", DocumentTypeName(document)}});
    return Fail(ec::kUnknownInternalError);
  }
  // The signature first: a forged key costs no lookup and no call to the
  // product.
  if (!VerifySignature(*key, *pub_key_set_)) return Fail(ec::kInvalidAPIKeySignature);

  auto record =
      hash_cache_->GetOrLoad(ctx, team_name_, config().WorkloadConnectionId, key->CredentialID());
  // The record must stay alive to the end: meta and expected_text both point into it.
  if (!record) return Fail(record.error());
  const xrm::WorkloadConnectionAPIKeyValidationMetadata* meta =
      *record ? (*record)->metadata.get() : nullptr;

  auto expected_text = SelectExpectedHash(key->SecretVersion, meta);
  // A missing record, missing metadata and an unmatched version all end in the same error as a
  // wrong secret.
  if (!expected_text) return Fail(ec::kAPIKeySecretMismatch);
  // Decoded in place: a hash of another length cannot match, only whether
  // it is empty matters beyond that.
  std::array<unsigned char, SecretHasher::kSize> expected;
  auto expected_len = DecodeBase64Into(*expected_text, /*url=*/false, /*padded=*/true, expected);
  // Bad stored data is no fault of the caller's key, so it is logged and reported as internal, not
  // as a mismatch.
  if (!expected_len || *expected_len == 0) {
    logger().ErrorContext(
        ctx, "cached secret hash is unusable",
        {{"teamID", config().TeamId}, {"wlConnID", config().WorkloadConnectionId}});
    return Fail(ec::kUnknownInternalError);
  }
  auto got = hasher_ ? hasher_->Hash(key->Secret) : std::nullopt;
  if (!got) return Fail(ec::kUnknownInternalError.With("computing secret hash failed"));
  // The length test must come first: a shorter stored hash leaves the tail of expected unset, and
  // the compare reads got->size() bytes. CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  bool match =
      *expected_len == got->size() && CRYPTO_memcmp(expected.data(), got->data(), got->size()) == 0;
  // Wiped before the result is acted on, so both outcomes pass through it.
  OPENSSL_cleanse(got->data(), got->size());
  if (!match) return Fail(ec::kAPIKeySecretMismatch);

  WorkloadAuthDetails d;
  // meta is not null from here on, since a null one yields no expected hash.
  if (const auto* claims = tokenissuer::models::GetClaims(meta)) {
    for (const auto& [k, v] : *claims) d.fields.insert_or_assign(k, json::Value::String(v));
  }
  d.identity = tokenissuer::models::GetId(meta);
  // Set after the claims, so a stored claim of the same name is replaced by the record's id.
  d.fields.insert_or_assign(config().WorkloadIdentityClaim, json::Value::String(d.identity));

  // Last, because the policy is given the finished fields; a refusal returns its error and no
  // details.
  if (auto allowed = Authorize(ctx, d.identity, d.fields); !allowed) return Fail(allowed.error());
  return d;
}

}  // namespace brenvix::authenticator::apikey
