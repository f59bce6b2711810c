// RAII handles for the OpenSSL objects the JOSE layer uses. Internal to
// platform/jose.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace brenvix::jose::ossl {

template <auto F>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};

// EVP_PKEY_free clears private key material (OpenSSL frees private
// components with BN_clear_free).
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using MontCtx = std::unique_ptr<BN_MONT_CTX, Deleter<BN_MONT_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
// Parameter arrays built from private values keep those in a part that
// OSSL_PARAM_free clears.
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
inline void FreeBuffer(unsigned char* p) { OPENSSL_free(p); }
using Buffer = std::unique_ptr<unsigned char, Deleter<FreeBuffer>>;

// Shared ownership of an immutable key (keys are used read-only from many
// threads).
std::shared_ptr<EVP_PKEY> Share(Pkey p);

// The queued OpenSSL error text, emptied; "unknown error" when none.
std::string TakeErrors();

}  // namespace brenvix::jose::ossl
