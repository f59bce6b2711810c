#include "platform/jose/verify_context.h"

#include <openssl/rsa.h>

#include <array>
#include <memory>

#include "platform/jose/ossl.h"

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

// The context that `d`'s key keeps for `alg`: set up for checking a digest
// by `alg`, and only copied after that.
EVP_PKEY_CTX* MakeKept(SignatureAlgorithm alg, const JwkData& d) {
  const EVP_MD* md = FetchedDigest(DigestIndex(alg));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, d.pkey.get(), nullptr));
  if (md == nullptr || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    return nullptr;
  }
  if (IsPss(alg)) {
    // RFC 7518: MGF1 with the same hash, salt as long as the hash.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
      return nullptr;
    }
  } else if (d.type == KeyType::kRsa &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return nullptr;
  }
  return ctx.release();
}

// The contexts one thread verifies with. An OpenSSL context is not safe for
// two threads at once, so none of these is ever used by another thread.
class ThreadContexts {
 public:
  EVP_MD_CTX* Digest(std::size_t index) {
    if (!digests_[index]) digests_[index].reset(EVP_MD_CTX_new());
    return digests_[index].get();
  }

  // The thread's copy of `kept`, the context of `key` for `alg`. An entry
  // holds a reference to its key, so while it lives no other key can be at
  // that address: a match by address is always the same key, however keys
  // come and go.
  EVP_PKEY_CTX* ForKey(const std::shared_ptr<EVP_PKEY>& key, SignatureAlgorithm alg,
                       const EVP_PKEY_CTX* kept) {
    if (!key) return nullptr;
    ++uses_;
    Entry* oldest = &entries_[0];
    for (Entry& e : entries_) {
      if (e.key == key && e.alg == alg) {
        e.last_use = uses_;
        return e.ctx.get();
      }
      if (e.last_use < oldest->last_use) oldest = &e;
    }
    ossl::PkeyCtx copy(EVP_PKEY_CTX_dup(kept));
    if (!copy) return nullptr;
    *oldest = Entry{key, alg, std::move(copy), uses_};
    return oldest->ctx.get();
  }

 private:
  struct Entry {
    std::shared_ptr<EVP_PKEY> key;
    SignatureAlgorithm alg = SignatureAlgorithm::kRS256;
    ossl::PkeyCtx ctx;
    std::uint64_t last_use = 0;  // 0: never used
  };
  std::array<ossl::MdCtx, 3> digests_;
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
  const EVP_PKEY_CTX* kept =
      d.verify.Get(static_cast<std::size_t>(alg), [&] { return MakeKept(alg, d); });
  if (kept == nullptr) return SignatureCheck::kFailed;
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
  ossl::PkeyCtx own;
  EVP_PKEY_CTX* ctx = nullptr;
  if (d.has_private) {
    own.reset(EVP_PKEY_CTX_dup(kept));
    ctx = own.get();
  } else {
    ctx = mine.ForKey(d.pkey, alg, kept);
  }
  if (ctx == nullptr) return SignatureCheck::kFailed;
  return EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, digest_len) == 1
             ? SignatureCheck::kValid
             : SignatureCheck::kInvalid;
}

}  // namespace brenvix::jose::internal
