#include "token-issuer/authenticator/apikey/authenticator.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/jose/jwk.h"
#include "token-issuer/authenticator/cedar/cedar.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::apikey {
namespace {

namespace ec = tokenissuer::errors;
using tokenissuer::models::WorkloadAuthDetails;

constexpr std::string_view kCredentialType = "api_key";

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// An HMAC-SHA3-256 context keyed with `key`, ready for data; null when
// OpenSSL fails.
std::shared_ptr<EVP_MAC_CTX> KeyedHmacSha3(std::span<const unsigned char> key) {
  // Never freed: OpenSSL may be torn down first at exit.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac || key.empty()) return nullptr;
  std::shared_ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac), MacCtxDeleter());
  if (!ctx) return nullptr;
  char digest[] = "SHA3-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return nullptr;
  return ctx;
}

// HMAC of `data` with a copy of the keyed context: copying skips the
// digest lookup that keying does (a walk of OpenSSL's provider store under
// its lock); nullopt when OpenSSL fails.
std::optional<std::array<unsigned char, 32>> HmacSha3(const EVP_MAC_CTX* keyed,
                                                      std::span<const unsigned char> data) {
  if (keyed == nullptr) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_dup(keyed));
  std::array<unsigned char, 32> out{};
  std::size_t n = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Authenticator::Authenticator(ConnectionConfig config, std::string team_name,
                             std::shared_ptr<const jose::JwkSet> keys,
                             std::span<const unsigned char> pepper,
                             std::shared_ptr<APIKeyHashCache> cache, logging::Logger l)
    : config_(std::move(config)),
      team_name_(std::move(team_name)),
      pub_key_set_(std::move(keys)),
      pepper_key_(pepper.begin(), pepper.end()),
      keyed_hmac_(KeyedHmacSha3(pepper_key_)),
      hash_cache_(std::move(cache)),
      l_(std::move(l)) {}

Result<std::unique_ptr<Authenticator>> Authenticator::NewAuthenticator(
    std::string team_name, std::shared_ptr<const jose::JwkSet> pub_key_set,
    std::span<const unsigned char> pepper_key, std::shared_ptr<APIKeyHashCache> hash_cache,
    ConnectionConfig config) {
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
  return std::unique_ptr<Authenticator>(new Authenticator(
      std::move(config), std::move(team_name), std::move(pub_key_set), pepper_key,
      std::move(hash_cache),
      logging::GetLogger().With({logging::ComponentAttr("APIKeyAuthenticator")})));
}

std::string Authenticator::JWKProof() const {
  return config_ && config_->Signature ? *config_->Signature : std::string();
}

Result<IdentityDocument> Authenticator::ExtractWorkloadIdentityDocument(
    const Context&, const tokenissuer::api::models::IssueRequest& request) {
  if (!CredentialTypeIs(request.credential_type, kCredentialType))
    return Fail(ec::kCredentialTypeMismatch);
  if (!request.api_key) return Fail(ec::kMissingAPIKeyCredential);
  auto key = ParseAPIKeyString(*request.api_key);
  if (!key) return Fail(key.error());
  return IdentityDocument(std::move(*key));
}

Result<WorkloadAuthDetails> Authenticator::AuthenticateAndExtractFields(
    const Context& ctx, const IdentityDocument& document) {
  const auto* key = std::any_cast<APIKey>(&document);
  if (key == nullptr) {
    l_.ErrorContext(ctx, "identity document is not *APIKey",
                    {{"type", DocumentTypeName(document)}});
    return Fail(ec::kUnknownInternalError);
  }
  // The signature first: a forged key costs no lookup and no call to the
  // product.
  if (!VerifySignature(*key, *pub_key_set_)) return Fail(ec::kInvalidAPIKeySignature);

  auto record =
      hash_cache_->GetOrLoad(ctx, team_name_, config_->WorkloadConnectionId, key->CredentialID());
  if (!record) return Fail(record.error());
  const xrm::WorkloadConnectionAPIKeyValidationMetadata* meta =
      *record ? (*record)->metadata.get() : nullptr;

  auto expected_text = SelectExpectedHash(key->SecretVersion, meta);
  if (!expected_text) return Fail(ec::kAPIKeySecretMismatch);
  auto expected = DecodeBase64(*expected_text, /*url=*/false, /*padded=*/true);
  if (!expected || expected->empty()) {
    l_.ErrorContext(ctx, "cached secret hash is unusable",
                    {{"teamID", config_->TeamId}, {"wlConnID", config_->WorkloadConnectionId}});
    return Fail(ec::kUnknownInternalError);
  }
  auto got = HmacSha3(keyed_hmac_.get(), key->Secret);
  if (!got) return Fail(ec::kUnknownInternalError.With("computing secret hash failed"));
  bool match = expected->size() == got->size() &&
               CRYPTO_memcmp(expected->data(), got->data(), got->size()) == 0;
  OPENSSL_cleanse(got->data(), got->size());
  if (!match) return Fail(ec::kAPIKeySecretMismatch);

  WorkloadAuthDetails d;
  if (const auto* claims = tokenissuer::models::GetClaims(meta)) {
    for (const auto& [k, v] : *claims) d.fields.insert_or_assign(k, json::Value::String(v));
  }
  d.identity = tokenissuer::models::GetId(meta);
  d.fields.insert_or_assign(config_->WorkloadIdentityClaim, json::Value::String(d.identity));

  Status allowed = policy_ ? cedar::Evaluate(ctx, l_, *config_, *policy_, d.identity, d.fields)
                           : cedar::Evaluate(ctx, l_, *config_, d.identity, d.fields);
  if (!allowed) return Fail(allowed.error());
  return d;
}

}  // namespace brenvix::authenticator::apikey
