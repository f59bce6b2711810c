/*
 * Turns the product's answers into cache records or into errors the caches can tell apart. Both
 * calls take the same path: the IssuerAPI runs the operation, the status is checked for 304 and
 * 404, remaining errors go through ProductFailure, and a success is filled in with its ETag and
 * lifetime. Registration also sends the issuer's public keys beforehand and, for API key
 * connections, unpacks key material afterwards through the KeyHolder. Wrapper changes no state of
 * its own between calls.
 */
#include "token-issuer/apiclient/wrapper.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/cachecontrol/cache_control.h"
#include "platform/logging/logger.h"
#include "token-issuer/errors/errors.h"
#include "token-issuer/signer/signer.h"

namespace brenvix::apiclient {

namespace errors = tokenissuer::errors;
using tokenissuer::models::APIKeyHashRecord;
using tokenissuer::models::WorkloadConnection;

std::string HTTPAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal sizes are established first, so indexing name by k's positions stays in range.
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      // The cast to unsigned char is needed because tolower is undefined for negative char values.
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v;
  }
  return {};
}

namespace {

// Forwards to a shared signer. The key references it returns come from that signer, so they must
// not be used after the last owner lets it go.
class SignerKeyHolder final : public KeyHolder {
 public:
  explicit SignerKeyHolder(std::shared_ptr<const signer::Signer> s) : s_(std::move(s)) {}
  Result<jose::SecureBytes> DecryptJWE(std::string_view message) const override {
    return s_->DecryptJWE(message);
  }
  const jose::Jwk& EncryptionPublicKey() const override { return s_->EncryptionPublicKey(); }
  const jose::Jwk& PublicKey() const override { return s_->PublicKey(); }

 private:
  std::shared_ptr<const signer::Signer> s_;
};

// "<text>: <code>" without an SDK error, "<text> and error returned: <sdk error>:
// <code>" with one; the SDK error and the code stay in the chain.
Error NotFound(std::string_view text, const std::optional<Error>& sdk_err,
               errors::ErrCodeInternal code) {
  // The code is turned into an Error once, so that the same value supplies the message text and
  // the link in the chain that lookups by code find.
  const Error c = code;
  if (!sdk_err) return Error::Make(fmt::format("{}: {}", text, c.Message()), {c});
  return Error::Make(
      fmt::format("{} and error returned: {}: {}", text, sdk_err->Message(), c.Message()),
      {*sdk_err, c});
}

// A 4xx answer other than 404 (the record is gone), 408 and 429 (the
// product too busy to say) is the product refusing this issuer the key:
// no outage, so no held record is served in its place.
Error ProductFailure(const Error& err, const std::optional<HTTPAnswer>& http) {
  // For example, 403 becomes a refusal, while 429, 503 and a call with no answer return the error
  // unchanged.
  if (!http || http->status < 400 || http->status > 499) return err;
  if (http->status == 404 || http->status == 408 || http->status == 429) return err;
  return cache::Refusal(err);
}

std::optional<std::string> ETagOf(const std::optional<HTTPAnswer>& http) {
  // Both branches return a value, an empty string when there was no answer, so callers dereference
  // the result directly.
  if (!http) return std::string();
  return http->Header("Etag");
}

}  // namespace

std::shared_ptr<const KeyHolder> NewSignerKeyHolder(std::shared_ptr<const signer::Signer> s) {
  return std::make_shared<SignerKeyHolder>(std::move(s));
}

// Goes through JSON text: the JWK writes its public form and the SDK type reads it back, so
// private members do not reach the request.
Result<xrm::RawJSONWebKey> ConvertJWKToXRMKey(const jose::Jwk& jwk) {
  auto text = jwk.PublicJson();
  if (!text) return Fail(Error::Wrap("failed to marshal key", text.error()));
  xrm::NullableRawJSONWebKey key = xrm::NewNullableRawJSONWebKey(xrm::NewRawJSONWebKey());
  if (auto st = key.UnmarshalJSON(*text); !st) {
    return Fail(Error::Wrap("failed to unmarshal json key", st.error()));
  }
  // The nullable type accepts a JSON null without error, so a successful parse does not yet prove
  // there is a key to dereference.
  if (!key.Get()) return Failf("failed to unmarshal json key: the key is null");
  return *key.Get();
}

Duration GetCacheTTL(const HTTPAnswer* answer) {
  if (!answer) return Duration::zero();
  auto parsed = cachecontrol::ParseResponse(answer->Header("Cache-Control"));
  // A malformed header costs only the lifetime; the call that received it still succeeds.
  if (!parsed) {
    logging::GetLogger().Error("Error parsing Cache-Control header",
                               {{"error", parsed.error().Message()}});
    return Duration::zero();
  }
  // The negative value keeps "no max-age given" apart from an explicit zero: "no-cache" gives -1
  // s, "max-age=0" gives 0 s.
  if (!parsed->max_age) return -std::chrono::seconds(1);
  return std::chrono::seconds(*parsed->max_age);
}

Result<std::shared_ptr<Wrapper>> Wrapper::NewAPIClientWrapper(
    std::shared_ptr<IssuerAPI> client, std::shared_ptr<const KeyHolder> key_holder) {
  if (!client) return Failf("cannot create Wrapper: xrm.APIClient provided is nil");
  if (!key_holder) return Failf("cannot create Wrapper: KeyHolder is nil");
  // The constructor is private, so make_shared could not reach it. Both pointers were checked
  // above, and the methods use them without further checks.
  return std::shared_ptr<Wrapper>(new Wrapper(std::move(client), std::move(key_holder)));
}

cache::WCUpdateResult Wrapper::BecomeIssuer(const Context& ctx, const std::string& team_name,
                                            const std::string& workload_connection_name,
                                            const std::string& etag) const {
  // Both keys are converted before the call, so a key that cannot be converted fails without
  // contacting the product.
  auto signing = ConvertJWKToXRMKey(key_holder_->PublicKey());
  if (!signing) return {nullptr, Error::Wrap("convert jwk to xrm key", signing.error())};
  auto encryption = ConvertJWKToXRMKey(key_holder_->EncryptionPublicKey());
  if (!encryption) {
    return {nullptr, Error::Wrap("convert encryption jwk to xrm key", encryption.error())};
  }
  xrm::WorkloadConnectionBecomeIssuerRequest body{std::move(*signing), std::move(*encryption)};
  auto out =
      client_->WorkloadConnectionBecomeIssuer(ctx, team_name, workload_connection_name, body, etag);

  // The statuses 304 and 404 are tested before out.err because the SDK may report them as errors
  // too; testing the error first would lose their codes.
  if (out.http && out.http->status == 304) {
    // A record is returned together with the error here, filled only with the renewed lifetime.
    auto rec = std::make_shared<WorkloadConnection>();
    rec->ttl = GetCacheTTL(&*out.http);
    return {rec, Error::Wrap("BVX client returned that workload connection was not modified",
                             errors::kDataNotModified)};
  }
  if (out.http && out.http->status == 404) {
    return {nullptr, NotFound("BVX client returned workload connection not found", out.err,
                              errors::kWorkloadConnectionNotFound)};
  }
  if (out.err) return {nullptr, ProductFailure(*out.err, out.http)};

  auto rec = std::make_shared<WorkloadConnection>();
  rec->team_name = team_name;
  rec->workload_connection_name = workload_connection_name;
  rec->issuer_response = out.record;
  rec->etag = *ETagOf(out.http);
  rec->ttl = out.http ? GetCacheTTL(&*out.http) : Duration::zero();
  // The type is matched exactly. Other types skip this block, and their records succeed without
  // key material even if an API key config is present.
  if (out.record && out.record->WorkloadConnectionType == xrm::WorkloadConnectionType::kApiKey) {
    auto cfg = ParseAPIKeyConfig(out.record->ApiKeyConfig);
    if (!cfg) return {nullptr, cfg.error()};
    rec->public_key_set = std::move(cfg->keys);
    rec->secret_hash_key = std::move(cfg->secret);
  }
  return {rec, std::nullopt};
}

Result<Wrapper::APIKeyConfig> Wrapper::ParseAPIKeyConfig(
    const std::optional<xrm::WorkloadConnectionAPIKeyConfig>& config) const {
  if (!config) return Failf("api key config is nil");
  const auto& keys = config->WorkloadConnectionPublicKeys.Keys;
  if (!keys || keys->empty()) return Failf("api key config has no public keys");
  // All presence checks come before any parsing or decryption, so a missing secret is reported
  // ahead of a malformed key.
  if (config->SecretHashKey.empty()) return Failf("api key secret_hash_key is empty");

  std::vector<jose::Jwk> parsed;
  parsed.reserve(keys->size());
  // One bad key fails the whole configuration; no partial key set is returned.
  for (const xrm::RawJSONWebKey& k : *keys) {
    auto text = k.MarshalJSON();
    if (!text) return Fail(Error::Wrap("marshal workload connection public key", text.error()));
    auto jwk = jose::ParseJwk(*text);
    if (!jwk) return Fail(Error::Wrap("parse workload connection public key", jwk.error()));
    parsed.push_back(std::move(*jwk));
  }
  auto secret = key_holder_->DecryptJWE(config->SecretHashKey);
  if (!secret) return Fail(Error::Wrap("decrypt api key secret_hash_key", secret.error()));
  // The earlier check looked at the encrypted text. A well-formed JWE can still wrap zero bytes,
  // which would leave an empty hash key.
  if (secret->empty()) return Failf("api key secret_hash_key is empty");
  return APIKeyConfig{std::make_shared<const jose::JwkSet>(std::move(parsed)),
                      tokenissuer::models::SecretBytes(secret->begin(), secret->end())};
}

// Follows the same order as BecomeIssuer, but with no keys to send and no secret to decrypt: the
// metadata is stored as received.
cache::APIKeyHashUpdateResult Wrapper::GetAPIKeyHashes(const Context& ctx,
                                                       const std::string& team_name,
                                                       const std::string& workload_connection_id,
                                                       const std::string& credential_id,
                                                       const std::string& etag) const {
  auto out = client_->GetWorkloadConnectionAPIKeyValidationMetadata(
      ctx, team_name, workload_connection_id, credential_id, etag);
  if (out.http && out.http->status == 304) {
    auto rec = std::make_shared<APIKeyHashRecord>();
    // Lets the caller learn a new lifetime although the answer has no metadata.
    rec->ttl = GetCacheTTL(&*out.http);
    return {rec, Error::Wrap("BVX client returned that api key was not modified",
                             errors::kDataNotModified)};
  }
  if (out.http && out.http->status == 404) {
    return {nullptr,
            NotFound("BVX client returned api key not found", out.err, errors::kAPIKeyNotFound)};
  }
  if (out.err) return {nullptr, ProductFailure(*out.err, out.http)};
  auto rec = std::make_shared<APIKeyHashRecord>();
  rec->metadata = out.record;
  rec->etag = *ETagOf(out.http);
  rec->ttl = out.http ? GetCacheTTL(&*out.http) : Duration::zero();
  return {rec, std::nullopt};
}

}  // namespace brenvix::apiclient
