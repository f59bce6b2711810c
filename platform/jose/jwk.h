// JSON Web Keys (RFC 7517, 7518, 8037) and key sets.
//
// A Jwk is an immutable, cheaply copied handle: copies share the key, and any
// number of threads may use one at once. Private material stays inside the
// handle (OpenSSL keys, or wiped buffers) and is never written out.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace brenvix::jose {

enum class KeyType : std::uint8_t { kRsa, kEc, kOkp, kOct };
enum class Curve : std::uint8_t { kNone, kP256, kP384, kP521, kEd25519 };

std::string_view Name(KeyType t);  // "RSA", "EC", "OKP", "oct"
std::string_view Name(Curve c);    // "P-256", ..., "Ed25519"; "" for kNone

namespace internal {
struct JwkData;
struct JwkAccess;
}  // namespace internal

class Jwk {
 public:
  // An empty handle; every operation on it fails. Present so that keys can
  // sit in containers and optional fields.
  Jwk() = default;

  bool Empty() const { return d_ == nullptr; }
  KeyType Type() const;
  Curve GetCurve() const;  // kNone for RSA and oct
  // The optional members; empty text when absent.
  const std::string& KeyId() const;
  const std::string& Algorithm() const;
  const std::string& Use() const;
  bool HasPrivate() const;
  // Modulus bits for RSA, field bits for EC, 256 for Ed25519, key bits for oct.
  int Bits() const;

  // The same key without private material (members kid/alg/use kept); an
  // empty handle for a symmetric key, which has no public half.
  Jwk PublicKey() const;
  Jwk WithKeyId(std::string kid) const;
  Jwk WithAlgorithm(std::string alg) const;
  Jwk WithUse(std::string use) const;

  // The public key as compact JSON with only its RFC 7517/7518/8037
  // members, keys in ascending order: "alg", "crv", "e", "kid", "kty", "n",
  // "use", "x", "y" as they apply. An oct key has no public form.
  Result<std::string> PublicJson() const;

 private:
  friend struct internal::JwkAccess;
  explicit Jwk(std::shared_ptr<const internal::JwkData> d) : d_(std::move(d)) {}
  std::shared_ptr<const internal::JwkData> d_;
};

class JwkSet {
 public:
  JwkSet() = default;
  explicit JwkSet(std::vector<Jwk> keys) : keys_(std::move(keys)) {}

  std::span<const Jwk> Keys() const { return keys_; }
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // The first key whose "kid" is `kid`, or nullptr.
  const Jwk* FindByKeyId(std::string_view kid) const;
  // {"keys":[...]} with each key's PublicJson; fails on an oct key.
  Result<std::string> PublicJson() const;

 private:
  std::vector<Jwk> keys_;
};

// One key: RSA (n, e; d with or without p, q, dp, dq, qi), EC on P-256,
// P-384 or P-521 (x, y; d), OKP Ed25519 (x; d) or oct (k). Any other
// member (x5c, key_ops, ...) is ignored. Public EC points are
// checked to lie on their curve, private halves to match their public ones.
Result<Jwk> ParseJwk(std::string_view json);
// The same, for an object the caller has already parsed.
Result<Jwk> ParseJwkObject(const nlohmann::json& object);

// A key of a set that was left out because it cannot be read.
struct SkippedKey {
  std::size_t position = 0;  // in the set's "keys" array
  std::string kid;           // its "kid" when that is text, else empty
  Error reason;              // names members and types, never key material
};

// {"keys":[...]}, read key by key (RFC 7517 section 5): a key that cannot
// be read (a type or curve not supported here, a missing member, a value
// out of range, no object at all) is left out, and listed in `skipped` when
// the caller asks. The set fails when it is no JSON key set, or when it
// holds keys and none of them can be read; an empty "keys" array is an
// empty set.
Result<JwkSet> ParseJwkSet(std::string_view json, std::vector<SkippedKey>* skipped = nullptr);
Result<JwkSet> ParseJwkSetObject(const nlohmann::json& object,
                                 std::vector<SkippedKey>* skipped = nullptr);

// The skipped keys for a log line: `key 2 (kid "enc-1"): jwk: unsupported
// curve "X25519"`, one entry per key, at most `limit` of them and then how
// many more; long kids and reasons are cut short.
std::vector<std::string> DescribeSkipped(std::span<const SkippedKey> skipped,
                                         std::size_t limit = 8);

// An independent copy of `key`: the same members and key values, but none
// of its storage, so that releasing either leaves the other intact (the
// private values of the last handle of a key are wiped when it goes).
Result<Jwk> DeepCopy(const Jwk& key);

// Fresh keys from the operating system's random source, with no kid, alg or
// use.
Result<Jwk> GenerateEd25519();
// `primes` above two makes a multi-prime key (RFC 8017), whose private
// operations take a fraction of the time; OpenSSL allows up to four for
// 4096 bits.
Result<Jwk> GenerateRsa(int bits, int primes = 2);
Result<Jwk> GenerateEc(Curve curve);

}  // namespace brenvix::jose
