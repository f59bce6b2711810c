// The floor of one token of a case: exactly the primitive calls the
// service's road makes for it, with the state the service keeps made in
// advance, over the case's own request and token (BRX_CASE_BODY and
// BRX_CASE_TOKEN name files holding them). Per token:
// - the request's JSON read; the credential's parts base64-decoded;
// - a JWT: its header read as events and its claims as a document, the
//   SHA-256 of its signing input through a reused digest context, then the
//   bare RSA public operation on a kept Montgomery form (RS256) or ECDSA on
//   the (r, s) pair (ES256);
// - an API key: the Ed25519 check of its signing input through libsodium,
//   its secret's HMAC-SHA3-256 from the kept keyed states, the stored hash
//   base64-decoded and compared in constant time;
// - the token: its claims written as JSON, a random id, the payload
//   base64-encoded and signed with Ed25519, and the answer's JSON.
// The keys are this program's own, of the case's kinds. What runs here
// beyond libsodium and OpenSSL is the project's base64, JSON and id
// functions, called as the service calls them; the rest of the service's
// work is what bench/tokens/run measures against this.
//
//   bench_token_crypto [benchmark flags]   the CPU of one token (Google Benchmark)
//   bench_token_crypto --iterations=N      N tokens inside RunFloorIterations, for
//                                          callgrind --toggle-collect=RunFloorIterations
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/json_parser.h"
#include "platform/core/json_reader.h"
#include "platform/core/json_writer.h"
#include "platform/core/uuid.h"
#include "platform/jose/ossl.h"
#include "platform/jose/rsa_pkcs1.h"

// The service checks ECDSA through EC_KEY and ECDSA_do_verify, which take r
// and s as numbers; so does the floor.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using namespace brenvix;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_token_crypto: %s\n", what);
  std::exit(2);
}

using jose::ossl::BnCtx;
using jose::ossl::EcdsaSig;
using jose::ossl::MdCtx;
using jose::ossl::Pkey;
struct EcKeyFree {  // here, where the deprecated call is allowed
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using EcKey = std::unique_ptr<EC_KEY, EcKeyFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string ReadFile(const char* env) {
  const char* path = std::getenv(env);
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr, "bench_token_crypto: %s must name a file (bench/tokens/run sets it)\n",
                 env);
    std::exit(2);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read a case file");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The member `name` of a parsed object, as text.
std::string_view TextMember(const json::Value& v, std::string_view name) {
  for (const json::Member& m : v.Members()) {
    if (m.key == name && m.value.IsString()) return m.value.AsString();
  }
  return {};
}

// Reads events and keeps none: the service's header reader keeps two texts.
class Ignore final : public json::ReadEvents {
 public:
  void Null() override {}
  void Bool(bool) override {}
  void Int(std::int64_t) override {}
  void Uint(std::uint64_t) override {}
  void Double(double, std::string_view) override {}
  void String(std::string) override {}
  void Key(std::string) override {}
  void BeginObject() override {}
  void EndObject() override {}
  void BeginArray() override {}
  void EndArray() override {}
};

const EVP_MD* FetchedSha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MD* FetchedSha3() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  return md;
}

std::vector<unsigned char> SignDigest(EVP_PKEY* key, std::string_view input) {
  MdCtx ctx(EVP_MD_CTX_new());
  size_t n = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, U(input), input.size()) != 1) {
    Die("sign failed");
  }
  std::vector<unsigned char> sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, U(input), input.size()) != 1) Die("sign failed");
  sig.resize(n);
  return sig;
}

// The issued token: its claims written again as the issuer writes them,
// signed with Ed25519 under its already encoded header.
class TokenSigner {
 public:
  explicit TokenSigner(std::string_view token) {
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) Die("bad token");
    header_ = std::string(token.substr(0, first));
    auto payload = base64::Decode(token.substr(first + 1, second - first - 1), base64::kRawUrl);
    if (!payload) Die("bad token payload");
    auto claims = json::ParseDocument(*payload);
    if (!claims || !claims->IsObject()) Die("bad token claims");
    claims_ = std::move(*claims);
    for (const json::Member& m : claims_.Members()) {
      std::string quoted;
      json::AppendQuoted(quoted, m.key);
      names_.push_back(quoted + ":");
    }
    crypto_sign_keypair(pk_.data(), sk_.data());
  }

  // The answer's body, as the service writes it.
  std::string Issue() const {
    std::string payload;
    payload.reserve(512);
    const std::array<char, 36> jti = NewUUIDChars();
    payload += '{';
    const auto& members = claims_.Members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) payload += ',';
      payload += names_[i];
      if (members[i].key == "jti") {
        json::AppendQuoted(payload, std::string_view(jti.data(), jti.size()));
      } else {
        Write(payload, members[i].value);
      }
    }
    payload += '}';

    std::string out;
    out.reserve(header_.size() + 2 + base64::EncodedLength(payload.size(), base64::kRawUrl) +
                base64::EncodedLength(crypto_sign_BYTES, base64::kRawUrl));
    out += header_;
    out += '.';
    base64::AppendEncoded(out, payload, base64::kRawUrl);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, U(out), out.size(), sk_.data());
    out += '.';
    base64::AppendEncoded(out, std::span<const unsigned char>(sig, sizeof sig), base64::kRawUrl);

    std::string answer;
    answer.reserve(out.size() + 16);
    answer += R"({"token":)";
    json::AppendQuoted(answer, out);
    answer += "}\n";
    return answer;
  }

 private:
  // Texts quoted, whole numbers by to_chars, and the workload's members
  // (an object of texts) with their names quoted too.
  static void Write(std::string& out, const json::Value& v) {
    switch (v.kind()) {
      case json::Value::Kind::kString:
        json::AppendQuoted(out, v.AsString());
        break;
      case json::Value::Kind::kInt: {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, v.AsInt()).ptr);
        break;
      }
      case json::Value::Kind::kArray:
        out += '[';
        for (std::size_t i = 0; i < v.Items().size(); ++i) {
          if (i > 0) out += ',';
          Write(out, v.Items()[i]);
        }
        out += ']';
        break;
      case json::Value::Kind::kObject:
        out += '{';
        for (std::size_t i = 0; i < v.Members().size(); ++i) {
          if (i > 0) out += ',';
          json::AppendQuoted(out, v.Members()[i].key);
          out += ':';
          Write(out, v.Members()[i].value);
        }
        out += '}';
        break;
      default:
        out += json::Encode(v);
    }
  }

  std::string header_;
  json::Value claims_;
  std::vector<std::string> names_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

// A workload JWT's check, RS256 or ES256 by its header.
class JwtCheck {
 public:
  explicit JwtCheck(std::string_view jwt) {
    const std::size_t first = jwt.find('.');
    const std::size_t second = jwt.rfind('.');
    if (first == std::string_view::npos || second == first) Die("bad workload JWT");
    auto header = base64::Decode(jwt.substr(0, first), base64::kRawUrl);
    if (!header) Die("bad workload JWT header");
    auto parsed = json::ParseDocument(*header);
    if (!parsed) Die("bad workload JWT header");
    const std::string alg(TextMember(*parsed, "alg"));
    signing_input_ = std::string(jwt.substr(0, second));
    digest_ctx_.reset(EVP_MD_CTX_new());
    bn_ctx_.reset(BN_CTX_new());
    if (alg == "RS256") {
      MakeRsa();
    } else if (alg == "ES256") {
      MakeEc();
    } else {
      Die("the workload JWT is neither RS256 nor ES256");
    }
  }

  void Check(std::string_view jwt) {
    const std::size_t first = jwt.find('.');
    const std::size_t second = jwt.find('.', first + 1);
    auto header = base64::Decode(jwt.substr(0, first), base64::kRawUrl);
    auto payload = base64::Decode(jwt.substr(first + 1, second - first - 1), base64::kRawUrl);
    auto sig = base64::Decode(jwt.substr(second + 1), base64::kRawUrl);
    Ignore events;
    if (!header || !payload || !sig || !json::Read(*header, 1000, events)) Die("bad JWT");
    auto claims = json::ParseDocument(*payload);
    if (!claims) Die("bad JWT claims");
    benchmark::DoNotOptimize(claims);

    const std::string_view input = jwt.substr(0, second);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestInit_ex2(digest_ctx_.get(), FetchedSha256(), nullptr) != 1 ||
        EVP_DigestUpdate(digest_ctx_.get(), input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(digest_ctx_.get(), digest, &digest_len) != 1) {
      Die("digest failed");
    }
    if (rsa_) {
      VerifyRsa(digest, digest_len);
    } else {
      VerifyEc(digest, digest_len);
    }
  }

 private:
  void MakeRsa() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (!key) Die("RSA key generation failed");
    signature_ = SignDigest(key.get(), signing_input_);
    // The service's own check of a signature on the bare RSA operation.
    rsa_ = jose::internal::RsaPublicKey::Make(key.get(), 32, bn_ctx_.get());
    if (!rsa_) Die("RSA setup");
  }

  void VerifyRsa(const unsigned char* digest, unsigned int digest_len) {
    if (!rsa_->Verify({digest, digest_len}, signature_, bn_ctx_.get())) {
      Die("RS256 signature does not verify");
    }
  }

  void MakeEc() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) Die("EC key generation failed");
    const std::vector<unsigned char> der = SignDigest(key.get(), signing_input_);
    const unsigned char* p = der.data();
    EcdsaSig parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!parsed) Die("ECDSA signature");
    signature_.assign(64, 0);
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), signature_.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), signature_.data() + 32, 32);
    std::array<unsigned char, 65> point{};
    size_t point_len = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size(), &point_len) != 1) {
      Die("EC point");
    }
    ec_key_.reset(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    if (!ec_key_ || EC_KEY_oct2key(ec_key_.get(), point.data(), point_len, nullptr) != 1) {
      Die("EC key");
    }
    sig_.reset(ECDSA_SIG_new());
    r_ = BN_new();
    s_ = BN_new();
    if (!sig_ || ECDSA_SIG_set0(sig_.get(), r_, s_) != 1) Die("ECDSA signature value");
  }

  void VerifyEc(const unsigned char* digest, unsigned int digest_len) {
    const bool ok =
        BN_bin2bn(signature_.data(), 32, r_) != nullptr &&
        BN_bin2bn(signature_.data() + 32, 32, s_) != nullptr &&
        ECDSA_do_verify(digest, static_cast<int>(digest_len), sig_.get(), ec_key_.get()) == 1;
    if (!ok) Die("ES256 signature does not verify");
  }

  std::string signing_input_;
  std::vector<unsigned char> signature_;  // RSA: as sent; ECDSA: r||s
  MdCtx digest_ctx_;
  BnCtx bn_ctx_;
  std::optional<jose::internal::RsaPublicKey> rsa_;
  EcKey ec_key_;
  EcdsaSig sig_;
  BIGNUM* r_ = nullptr;  // owned by sig_
  BIGNUM* s_ = nullptr;
};

// A workload API key's check: "bvxkey_v1_" and 108 bytes in base64url (key
// id, secret version, secret, signature).
class ApiKeyCheck {
 public:
  static constexpr std::string_view kPrefix = "bvxkey_v1_";
  static constexpr std::size_t kBlock = 136;  // SHA3-256's rate

  explicit ApiKeyCheck(std::string_view key) {
    auto payload = base64::Decode(key.substr(kPrefix.size()), base64::kRawUrl);
    if (!key.starts_with(kPrefix) || !payload || payload->size() != 108) Die("bad API key");
    content_.assign(kPrefix.begin(), kPrefix.end());
    content_.push_back('\0');
    content_.append(*payload, 0, 12 + 32);  // key id, version, secret
    // The signing input's header is a constant the service encodes once.
    header_ = base64::Encode(std::string_view(R"({"alg":"EdDSA"})"), base64::kRawUrl);
    crypto_sign_keypair(pk_.data(), sk_.data());
    const std::string input = Input();
    crypto_sign_detached(signature_.data(), nullptr, U(input), input.size(), sk_.data());

    std::array<unsigned char, kBlock> ipad, opad;
    std::array<unsigned char, 32> pepper;
    randombytes_buf(pepper.data(), pepper.size());
    for (std::size_t i = 0; i < kBlock; ++i) {
      const unsigned char k = i < pepper.size() ? pepper[i] : 0;
      ipad[i] = k ^ 0x36;
      opad[i] = k ^ 0x5c;
    }
    inner_.reset(EVP_MD_CTX_new());
    outer_.reset(EVP_MD_CTX_new());
    work_.reset(EVP_MD_CTX_new());
    if (EVP_DigestInit_ex2(inner_.get(), FetchedSha3(), nullptr) != 1 ||
        EVP_DigestUpdate(inner_.get(), ipad.data(), ipad.size()) != 1 ||
        EVP_DigestInit_ex2(outer_.get(), FetchedSha3(), nullptr) != 1 ||
        EVP_DigestUpdate(outer_.get(), opad.data(), opad.size()) != 1) {
      Die("HMAC setup");
    }
    std::array<unsigned char, 32> hash{};
    if (!Hash(std::string_view(*payload).substr(12, 32), hash)) Die("HMAC");
    stored_hash_ = base64::Encode(std::span<const unsigned char>(hash), base64::kStd);
  }

  void Check(std::string_view key) {
    auto payload = base64::Decode(key.substr(kPrefix.size()), base64::kRawUrl);
    if (!payload || payload->size() != 108) Die("bad API key");
    const std::string input = Input();
    if (crypto_sign_verify_detached(signature_.data(), U(input), input.size(), pk_.data()) != 0) {
      Die("API key signature does not verify");
    }
    std::array<unsigned char, 32> got{};
    if (!Hash(std::string_view(*payload).substr(12, 32), got)) Die("HMAC");
    auto expected = base64::Decode(stored_hash_, base64::kStd);
    if (!expected || expected->size() != got.size() ||
        CRYPTO_memcmp(expected->data(), got.data(), got.size()) != 0) {
      Die("API key secret does not match");
    }
    OPENSSL_cleanse(payload->data(), payload->size());
  }

 private:
  std::string Input() const {
    std::string input;
    input.reserve(header_.size() + 1 + base64::EncodedLength(content_.size(), base64::kRawUrl));
    input.assign(header_);
    input += '.';
    base64::AppendEncoded(input, content_, base64::kRawUrl);
    return input;
  }

  bool Hash(std::string_view data, std::array<unsigned char, 32>& out) {
    EVP_MD_CTX* ctx = work_.get();
    std::array<unsigned char, 32> inner{};
    unsigned int n = 0, m = 0;
    const bool ok = EVP_MD_CTX_copy_ex(ctx, inner_.get()) == 1 &&
                    EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, inner.data(), &n) == 1 &&
                    EVP_MD_CTX_copy_ex(ctx, outer_.get()) == 1 &&
                    EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &m) == 1;
    OPENSSL_cleanse(inner.data(), inner.size());
    EVP_DigestInit_ex2(ctx, FetchedSha3(), nullptr);
    return ok;
  }

  std::string content_;  // the signed content
  std::string header_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<unsigned char, crypto_sign_BYTES> signature_{};
  MdCtx inner_, outer_, work_;
  std::string stored_hash_;
};

// One case's floor, from its request and token.
class Floor {
 public:
  Floor() : body_(ReadFile("BRX_CASE_BODY")), signer_(ReadFile("BRX_CASE_TOKEN")) {
    auto doc = json::ParseDocument(body_);
    if (!doc) Die("BRX_CASE_BODY is not JSON");
    if (std::string_view jwt = TextMember(*doc, "jwt"); !jwt.empty()) {
      jwt_.emplace(jwt);
    } else if (std::string_view key = TextMember(*doc, "api_key"); !key.empty()) {
      api_key_.emplace(key);
    } else {
      Die("BRX_CASE_BODY holds neither a JWT nor an API key");
    }
  }

  void Token() {
    auto doc = json::ParseDocument(body_);
    if (!doc) Die("request");
    if (jwt_) {
      jwt_->Check(TextMember(*doc, "jwt"));
    } else {
      api_key_->Check(TextMember(*doc, "api_key"));
    }
    benchmark::DoNotOptimize(signer_.Issue());
  }

 private:
  std::string body_;
  TokenSigner signer_;
  std::optional<JwtCheck> jwt_;
  std::optional<ApiKeyCheck> api_key_;
};

void BM_Floor(benchmark::State& state, Floor* floor) {
  for (auto _ : state) floor->Token();
}

}  // namespace

// Kept out of line and unmangled, so that callgrind counts exactly the
// tokens by its name.
extern "C" __attribute__((noinline)) void RunFloorIterations(void* floor, long n) {
  for (long i = 0; i < n; ++i) static_cast<Floor*>(floor)->Token();
}

int main(int argc, char** argv) {
  if (sodium_init() < 0) Die("sodium_init failed");
  Floor floor;
  floor.Token();  // warm, and a case that does not check out stops here
  constexpr std::string_view kIterations = "--iterations=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kIterations)) {
    const long n = std::strtol(argv[1] + kIterations.size(), nullptr, 10);
    if (n <= 0) Die("--iterations takes a positive count");
    RunFloorIterations(&floor, n);
    return 0;
  }
  benchmark::RegisterBenchmark("BM_Floor", BM_Floor, &floor);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
