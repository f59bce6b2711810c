#include "platform/jose/verify_context.h"

#include <openssl/rsa.h>

#include <array>
#include <memory>
#include <optional>
#include <variant>

#include "platform/jose/ecdsa_key.h"
#include "platform/jose/ossl.h"
#include "platform/jose/rsa_pkcs1.h"

namespace brenvix::jose::internal {
namespace {

// 0, 1 and 2 for the SHA-256, SHA-384 and SHA-512 algorithms.
std::size_t DigestIndex(SignatureAlgorithm a) {
  switch (a) {
    case SignatureAlgorithm::kRS256:
    case SignatureAlgorithm::kPS256:
    case SignatureAlgorithm::kES256:
      return 0;
    case SignatureAlgorithm::kRS384:
    case SignatureAlgorithm::kPS384:
    case SignatureAlgorithm::kES384:
      return 1;
    default:
      return 2;
  }
}

// 32, 48 or 64.
std::size_t DigestLength(SignatureAlgorithm a) {
  static constexpr std::size_t kLengths[] = {32, 48, 64};
  return kLengths[DigestIndex(a)];
}

// Fetched once and kept for the life of the process (never freed, so that
// no thread still verifying at exit meets a freed one): a digest named by
// its legacy object (EVP_sha256()) is looked up again in OpenSSL's method
// store, under its lock, every time a context starts with it.
const EVP_MD* FetchedDigest(std::size_t index) {
  static const std::array<EVP_MD*, 3> kFetched = {EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                  EVP_MD_fetch(nullptr, "SHA384", nullptr),
                                                  EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  return kFetched[index];
}

bool IsPss(SignatureAlgorithm a) {
  return a == SignatureAlgorithm::kPS256 || a == SignatureAlgorithm::kPS384 ||
         a == SignatureAlgorithm::kPS512;
}

// The RSA-PSS context that `d`'s key keeps for `alg`: set up for checking a
// digest by `alg`, and only copied after that.
EVP_PKEY_CTX* MakeKeptPss(SignatureAlgorithm alg, const JwkData& d) {
  const EVP_MD* md = FetchedDigest(DigestIndex(alg));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, d.pkey.get(), nullptr));
  // RFC 7518: MGF1 with the same hash, salt as long as the hash.
  if (md == nullptr || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
    return nullptr;
  }
  return ctx.release();
}

// What a signature of one key by one algorithm is checked with: a copy of
// the key's kept EVP context (RSA-PSS), or the public values themselves
// (RSASSA-PKCS1-v1_5, ECDSA).
using Verifier = std::variant<ossl::PkeyCtx, RsaPublicKey, EcdsaPublicKey>;

std::optional<Verifier> MakeVerifier(SignatureAlgorithm alg, const JwkData& d, BN_CTX* bn) {
  if (IsPss(alg)) {
    const EVP_PKEY_CTX* kept =
        d.verify.Get(static_cast<std::size_t>(alg), [&] { return MakeKeptPss(alg, d); });
    ossl::PkeyCtx copy(kept == nullptr ? nullptr : EVP_PKEY_CTX_dup(kept));
    if (!copy) return std::nullopt;
    return Verifier(std::move(copy));
  }
  if (d.type == KeyType::kRsa) {
    auto rsa = RsaPublicKey::Make(d.pkey.get(), DigestLength(alg), bn);
    if (!rsa) return std::nullopt;
    return Verifier(std::move(*rsa));
  }
  auto ec = EcdsaPublicKey::Make(d.pkey.get(), d.curve);
  if (!ec) return std::nullopt;
  return Verifier(std::move(*ec));
}

bool Verifies(Verifier& v, std::span<const unsigned char> digest,
              std::span<const unsigned char> signature, BN_CTX* bn) {
  if (auto* ctx = std::get_if<ossl::PkeyCtx>(&v)) {
    return EVP_PKEY_verify(ctx->get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
  }
  if (auto* rsa = std::get_if<RsaPublicKey>(&v)) return rsa->Verify(digest, signature, bn);
  return std::get<EcdsaPublicKey>(v).Verify(digest, signature);
}

// The state one thread verifies with. None of it is ever used by another
// thread: OpenSSL's contexts and numbers are not safe for two at once.
class ThreadContexts {
 public:
  EVP_MD_CTX* Digest(std::size_t index) {
    if (!digests_[index]) digests_[index].reset(EVP_MD_CTX_new());
    return digests_[index].get();
  }

  // Scratch numbers for the RSA public operation.
  BN_CTX* Numbers() {
    if (!numbers_) numbers_.reset(BN_CTX_new());
    return numbers_.get();
  }

  // The thread's verifier for `d`'s key by `alg`, made on first use. An
  // entry holds a reference to its key, so while it lives no other key can
  // be at that address: a match by address is always the same key, however
  // keys come and go.
  Verifier* ForKey(const JwkData& d, SignatureAlgorithm alg) {
    const std::shared_ptr<EVP_PKEY>& key = d.pkey;
    if (!key) return nullptr;
    ++uses_;
    Entry* oldest = &entries_[0];
    for (Entry& e : entries_) {
      if (e.key == key && e.alg == alg) {
        e.last_use = uses_;
        return &*e.verifier;
      }
      if (e.last_use < oldest->last_use) oldest = &e;
    }
    BN_CTX* bn = Numbers();
    if (bn == nullptr) return nullptr;
    auto made = MakeVerifier(alg, d, bn);
    if (!made) return nullptr;
    *oldest = Entry{key, alg, std::move(made), uses_};
    return &*oldest->verifier;
  }

 private:
  struct Entry {
    std::shared_ptr<EVP_PKEY> key;
    SignatureAlgorithm alg = SignatureAlgorithm::kRS256;
    std::optional<Verifier> verifier;
    std::uint64_t last_use = 0;  // 0: never used
  };
  std::array<ossl::MdCtx, 3> digests_;
  ossl::BnCtx numbers_;
  std::array<Entry, kThreadKeys> entries_;
  std::uint64_t uses_ = 0;
};

ThreadContexts& Contexts() {
  thread_local ThreadContexts contexts;
  return contexts;
}

}  // namespace

SignatureCheck CheckSignature(SignatureAlgorithm alg, const JwkData& d, std::string_view input,
                              std::span<const unsigned char> signature) {
  ThreadContexts& mine = Contexts();
  const std::size_t digest_index = DigestIndex(alg);
  EVP_MD_CTX* md = mine.Digest(digest_index);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (md == nullptr || EVP_DigestInit_ex2(md, FetchedDigest(digest_index), nullptr) != 1 ||
      EVP_DigestUpdate(md, input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(md, digest, &digest_len) != 1) {
    return SignatureCheck::kFailed;
  }

  // A private key is not kept past the call, so that its material still
  // goes when its last handle does.
  std::optional<Verifier> own;
  Verifier* v = nullptr;
  if (d.has_private) {
    BN_CTX* bn = mine.Numbers();
    if (bn != nullptr) own = MakeVerifier(alg, d, bn);
    if (own) v = &*own;
  } else {
    v = mine.ForKey(d, alg);
  }
  if (v == nullptr) return SignatureCheck::kFailed;
  return Verifies(*v, std::span(digest, digest_len), signature, mine.Numbers())
             ? SignatureCheck::kValid
             : SignatureCheck::kInvalid;
}

}  // namespace brenvix::jose::internal
