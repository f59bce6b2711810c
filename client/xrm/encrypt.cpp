/*
 * Encrypts a secret value as a JWE to one public key of the team's vault. APIClient::Encrypt
 * drives the path: GetTeamVaultJWKS turns the server's answer into a JwkSet, JWKEncryptor takes
 * that set over, and GetPreferredKey picks the recipient by the rank of its "alg". Each step hands
 * its failure up as a Result, so the plaintext reaches the JOSE layer only after a key has been
 * fetched and chosen.
 */
#include "client/xrm/encrypt.h"

#include <array>
#include <utility>

#include "client/xrm/api_client.h"
#include "client/xrm/vault_jwks.h"

namespace xrm {

using brenvix::Error;
using brenvix::Fail;
using brenvix::Failf;
using brenvix::Result;
namespace jose = brenvix::jose;

namespace {

constexpr std::array<std::pair<std::string_view, int>, 5> kRanks = {{
    {"ECDH-ES+A256KW", 1},
    {"ECDH-ES+A192KW", 2},
    {"ECDH-ES+A128KW", 3},
    {"ECDH-ES", 4},
    {"RSA-OAEP-256", 5},
}};

// Returns 0 for a name outside the table, which callers read as "not usable", so ranks must start
// at 1. The match is exact, case included.
int RankOf(std::string_view alg) {
  for (const auto& [name, rank] : kRanks) {
    if (name == alg) return rank;
  }
  return 0;
}

}  // namespace

const Error& ErrNoPublicKey() {
  static const Error e("can't find the public key from the JWKS");
  return e;
}
const Error& ErrNoPreferredKey() {
  static const Error e("can't find the preferred key from the JWKS");
  return e;
}

Result<jose::Jwk> GetPreferredKey(const jose::JwkSet& keys) {
  const jose::Jwk* kept = nullptr;
  int kept_rank = 0;
  for (const jose::Jwk& k : keys.Keys()) {
    int rank = RankOf(k.Algorithm());
    if (rank == 0) continue;
    // The strict comparison keeps the earliest key among equals: with ranks 5, 3, 3 the first 3
    // replaces the 5 and the second 3 changes nothing.
    if (kept == nullptr || rank < kept_rank) {
      kept = &k;
      kept_rank = rank;
    }
  }
  if (kept == nullptr) return Fail(ErrNoPreferredKey());
  return *kept;
}

Result<std::string> JWKEncryptor::Encrypt(std::string_view plaintext,
                                          jose::ContentEncryption enc) const {
  if (keys_.empty()) return Fail(ErrNoPublicKey());
  auto key = GetPreferredKey(keys_);
  if (!key) return Fail(key.error());
  auto alg = jose::ParseKeyManagement(key->Algorithm());
  if (!alg) return Failf("unsupported key management algorithm {}", key->Algorithm());
  return jose::EncryptJwe(plaintext, key->PublicKey(), *alg, enc);
}

Result<jose::JwkSet> APIClient::GetTeamVaultJWKS() const {
  // A fresh background context: only the client's own time limit applies.
  GetVaultJWKSOutcome out = GetVaultJWKS(*this, brenvix::Context::Background(), cfg_->TeamName);
  // A success other than 200 (a 204 without a key set, say) is named as such.
  if (out.response && !out.response->redirect_refused && out.response->status != 200 &&
      out.response->status < 400) {
    // Tested before out.error, so an unexpected success status is reported by its number and not
    // by whatever error came with it.
    return Failf("call to {} resulted in status of {}, expected a {}",
                 brenvix::httpclient::RedactUrl(out.response->url), out.response->status, 200);
  }
  if (out.error) return Fail(*out.error);
  // A missing or empty list is an empty set here, not an error; Encrypt turns it into
  // ErrNoPublicKey.
  if (!out.record->Keys || out.record->Keys->empty()) return jose::JwkSet();
  // ParseJwkSet reads JSON text, so the typed record is first written back to JSON.
  auto encoded = WriteJson(*out.record);
  if (!encoded) return Fail(Error::Wrap("could not marshal JWKS response", encoded.error()));
  auto set = jose::ParseJwkSet(brenvix::json::Encode(*encoded, true));
  if (!set) {
    return Fail(
        Error::Wrap("could not read the vault key-set answer as a JSON Web Key set", set.error()));
  }
  return set;
}

Result<EncryptedString> APIClient::Encrypt(std::string_view plaintext) const {
  auto keys = GetTeamVaultJWKS();
  if (!keys) return Fail(keys.error());
  // No key set, or one without keys: the value cannot be protected, and
  // must not travel on without it.
  if (keys->empty()) return Fail(ErrNoPublicKey());
  auto jwe = JWKEncryptor(std::move(*keys)).Encrypt(plaintext, jose::ContentEncryption::kA256Gcm);
  if (!jwe) return Fail(jwe.error());
  return EncryptedString{std::move(*jwe)};
}

}  // namespace xrm
